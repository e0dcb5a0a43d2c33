// Writes `cc::CxF` as XML: declaration and line feed, the root as "cc:CxF" declaring the core namespace, one
// tab per nesting level, line feeds. Values are written as they were read, so a document read back is equal.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnwick/cxf/CxF.h"

namespace cc {

class CxFWriter
{
public:
    static std::string write(const CxF& document)
    {
        CxFWriter writer;
        writer.writeDocument(document);
        return std::move(writer.mOut);
    }

private:
    void indent(int depth) { mOut.append(static_cast<std::size_t>(depth), '\t'); }

    void escape(const std::string& text, bool attribute)
    {
        for (char c : text) {
            switch (c) {
            case '&':
                mOut += "&amp;";
                break;
            case '<':
                mOut += "&lt;";
                break;
            case '>':
                mOut += "&gt;";
                break;
            case '\r':
                mOut += "&#13;";
                break;
            case '"':
                mOut += attribute ? "&quot;" : "\"";
                break;
            case '\t':
                mOut += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                mOut += attribute ? "&#10;" : "\n";
                break;
            default:
                mOut += c;
            }
        }
    }

    // Prefix for a namespace: cc for the core, xml for the XML namespace, a declared one for the rest.
    std::string qualify(const std::string& ns, const std::string& name, std::string& declarations)
    {
        if (ns.empty())
            return name;
        if (ns == kCoreNamespace)
            return "cc:" + name;
        if (ns == lmx::kXmlNamespace)
            return "xml:" + name;
        const std::string prefix = "ns" + std::to_string(++mPrefixCounter);
        declarations += " xmlns:" + prefix + "=\"";
        for (std::size_t i = 0; i < ns.size(); ++i) {
            const char c = ns[i];
            // libxml2 hands namespace URIs over with '&' still written as "&#38;": keep that form.
            if (c == '&' && ns.compare(i, 5, "&#38;") != 0)
                declarations += "&amp;";
            else if (c == '"')
                declarations += "&quot;";
            else if (c == '<')
                declarations += "&lt;";
            else
                declarations += c;
        }
        declarations += "\"";
        return prefix + ":" + name;
    }

    void openTag(const std::string& ns, const std::string& name, const std::vector<Attribute>& attributes,
                 std::string& qualified)
    {
        std::string declarations;
        qualified = qualify(ns, name, declarations);
        mOut += '<';
        mOut += qualified;
        mOut += declarations;
        for (const Attribute& a : attributes) {
            std::string attributeDeclarations;
            const std::string attributeName = qualify(a.ns, a.name, attributeDeclarations);
            mOut += attributeDeclarations;
            mOut += ' ';
            mOut += attributeName;
            mOut += "=\"";
            escape(a.value, true);
            mOut += '"';
        }
    }

    void writeNode(const Node& node, int depth)
    {
        indent(depth);
        std::string qualified;
        openTag(node.ns, node.name, node.attributes, qualified);
        if (node.children.empty()) {
            if (node.text.empty()) {
                mOut += "/>\n";
                return;
            }
            mOut += '>';
            escape(node.text, false);
        } else {
            mOut += ">\n";
            for (const Node& child : node.children)
                writeNode(child, depth + 1);
            indent(depth);
        }
        mOut += "</" + qualified + ">\n";
    }

    void writeColour(const ColorElement& element, int depth)
    {
        indent(depth);
        std::string qualified;
        openTag(kCoreNamespace, element.element, element.attributes, qualified);
        const bool ownText = element.children.size() == 1 && element.children[0].name.empty();
        if (element.children.empty()) {
            mOut += "/>\n";
            return;
        }
        if (ownText) {
            mOut += '>';
            escape(element.children[0].text, false);
        } else {
            mOut += ">\n";
            for (const Node& child : element.children) {
                if (child.ns.empty()) {
                    // A value child (L, Cyan, ...): a core element whose namespace the reader leaves
                    // implicit.
                    Node core = child;
                    core.ns = kCoreNamespace;
                    writeNode(core, depth + 1);
                } else {
                    writeNode(child, depth + 1);
                }
            }
            indent(depth);
        }
        mOut += "</" + qualified + ">\n";
    }

    void open(const char* name, int depth)
    {
        indent(depth);
        mOut += "<cc:";
        mOut += name;
        mOut += ">\n";
    }

    void close(const char* name, int depth)
    {
        indent(depth);
        mOut += "</cc:";
        mOut += name;
        mOut += ">\n";
    }

    template <typename Entries> void writeEntries(const char* name, const Entries& entries, int depth)
    {
        if (entries.empty()) {
            indent(depth);
            mOut += "<cc:" + std::string(name) + "/>\n";
            return;
        }
        open(name, depth);
        for (const auto& entry : entries)
            for (const ColorElement& element : entry.elements)
                writeColour(element, depth + 1);
        close(name, depth);
    }

    void writeObject(const Object& object, int depth)
    {
        indent(depth);
        std::string qualified;
        openTag(kCoreNamespace, "Object", object.attributes, qualified);
        mOut += ">\n";
        indent(depth + 1);
        mOut += "<cc:CreationDate>";
        escape(object.creationDate, false);
        mOut += "</cc:CreationDate>\n";
        if (object.comment)
            writeNode(*object.comment, depth + 1);
        if (object.hasColorValues)
            writeEntries("ColorValues", object.colorValues, depth + 1);
        if (object.colorDifferenceValues)
            writeNode(*object.colorDifferenceValues, depth + 1);
        if (object.hasDeviceColorValues)
            writeEntries("DeviceColorValues", object.deviceColorValues, depth + 1);
        for (const Node& tags : object.tagCollections)
            writeNode(tags, depth + 1);
        if (object.physicalAttributes)
            writeNode(*object.physicalAttributes, depth + 1);
        close("Object", depth);
    }

    template <typename List> void writeCollection(const char* name, const List& members, int depth)
    {
        open(name, depth);
        for (const Node& member : members)
            writeNode(member, depth + 1);
        close(name, depth);
    }

    void writeDocument(const CxF& d)
    {
        mOut += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        std::string qualified;
        mOut += "<cc:CxF xmlns:cc=\"";
        mOut += kCoreNamespace;
        mOut += '"';
        for (const Attribute& a : d.mRootAttributes) {
            mOut += ' ' + a.name + "=\"";
            escape(a.value, true);
            mOut += '"';
        }
        if (!d.mFileInformation && !d.mHasResources && !d.mHasCustomResources) {
            mOut += "/>\n";
            return;
        }
        mOut += ">\n";
        if (d.mFileInformation)
            writeNode(*d.mFileInformation, 1);
        if (d.mHasResources) {
            open("Resources", 1);
            if (d.mHasObjectCollection) {
                open("ObjectCollection", 2);
                for (const Object& object : d.mObjects)
                    writeObject(object, 3);
                close("ObjectCollection", 2);
            }
            if (d.mHasColorSpecificationCollection)
                writeCollection("ColorSpecificationCollection", d.mColorSpecifications, 2);
            if (d.mHasProfileCollection)
                writeCollection("ProfileCollection", d.mProfiles, 2);
            close("Resources", 1);
        }
        if (d.mHasCustomResources) {
            open("CustomResources", 1);
            for (const inner_CustomResources& entry : d.mCustomResources) {
                indent(2);
                mOut += entry.xml;
                mOut += '\n';
            }
            close("CustomResources", 1);
        }
        mOut += "</cc:CxF>\n";
    }

    std::string mOut;
    int mPrefixCounter = 0;
};

std::wstring CxF::writeString() const
{
    return lmx::utf8ToWide(CxFWriter::write(*this));
}

lmx::elmx_error CxF::writeFile(const std::wstring& path) const
{
    std::string target;
    if (!lmx::wideToUtf8(path, target) || target.empty())
        return lmx::ELMX_NO_FILE;
    const std::string text = CxFWriter::write(*this);
    // The new document replaces the old file only once it is complete on disk.
    std::string temporary = target + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return lmx::ELMX_NO_FILE;
    struct stat existing;
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return lmx::ELMX_WRITE_FAILED;
    }
    return lmx::ELMX_OK;
}

} // namespace cc
