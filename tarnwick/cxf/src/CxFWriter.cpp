// Writes `cc::CxF` as XML: declaration and line feed, the root as "cc:CxF" declaring the core namespace, one
// tab per nesting level, line feeds. Values are written as they were read, so a document read back is equal.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnwick/cxf/CxF.h"

namespace cc {

// Each call to the static write builds the whole document in a fresh instance's mOut, so
// mPrefixCounter only has to keep generated prefixes apart within one document.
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

    void escape(const std::string& text, bool attribute) { escapeInto(mOut, text, attribute); }

    // Ampersand, less-than, greater-than and carriage return are escaped everywhere; a raw
    // carriage return would otherwise become a line feed under XML line-end handling. Inside
    // attributes, the double quote, tab and line feed are escaped as well. The quote would end the
    // value, and attribute-value normalisation would turn the whitespace into spaces. For example,
    // the attribute value a"b<tab>c is written as a&quot;b&#9;c.
    static void escapeInto(std::string& out, const std::string& text, bool attribute)
    {
        for (char c : text) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                out += attribute ? "&#10;" : "\n";
                break;
            default:
                out += c;
            }
        }
    }

    // The qualified name of an attribute. A foreign one keeps its prefix and gets its declaration on the
    // element being written, unless that prefix is bound otherwise there (or is cc, which names the core).
    std::string qualify(const Attribute& a, std::vector<Namespace>& declarations)
    {
        // An attribute without a namespace stays unprefixed; core and xml attributes use their
        // fixed prefixes and never need a declaration.
        if (a.ns.empty())
            return a.name;
        if (a.ns == kCoreNamespace)
            return "cc:" + a.name;
        if (a.ns == lmx::kXmlNamespace)
            return "xml:" + a.name;
        // The attribute's own prefix is tried first. It is reused when it is already bound to the
        // same URI on this element, and declared here when it is unbound. When it is empty,
        // reserved, or bound to another URI, ns1, ns2 and so on are tried. For example, if p is
        // already bound elsewhere, the next try is ns1 (or a higher number later in the document).
        // That name is declared if it is free, so the loop always ends.
        std::string prefix = a.prefix;
        for (;;) {
            const bool usable =
                !prefix.empty() && prefix != "cc" && prefix != "xml" && prefix.rfind("xmlns", 0) != 0;
            const Namespace* bound = nullptr;
            for (const Namespace& d : declarations)
                if (d.prefix == prefix)
                    bound = &d;
            if (usable && bound != nullptr && bound->uri == a.ns)
                return prefix + ":" + a.name;
            if (usable && bound == nullptr) {
                declarations.push_back(Namespace{prefix, a.ns});
                return prefix + ":" + a.name;
            }
            prefix = "ns" + std::to_string(++mPrefixCounter);
        }
    }

    // `<cc:name`, the declarations the element carries, then its attributes (without the closing '>').
    void openTag(const std::string& name, const std::vector<Attribute>& attributes,
                 std::vector<Namespace> declarations = {})
    {
        // The attributes are rendered before anything is written, because qualifying them can add
        // declarations, and those are written ahead of the attributes.
        std::string text;
        for (const Attribute& a : attributes) {
            text += ' ';
            text += qualify(a, declarations);
            text += "=\"";
            escapeInto(text, a.value, true);
            text += '"';
        }
        mOut += "<cc:";
        mOut += name;
        for (const Namespace& d : declarations)
            mOut += lmx::namespaceDeclaration(d.prefix, d.uri);
        mOut += text;
    }

    static bool isMixed(const std::vector<Node>& children)
    {
        for (const Node& child : children)
            if (child.isText())
                return true;
        return false;
    }

    // Elements go on lines of their own, one tab deeper per level; within mixed content (`inline`) nothing is
    // added, since white space there is part of the text.
    void writeNode(const Node& node, int depth, bool inLine)
    {
        if (node.isText()) {
            escape(node.text, false);
            return;
        }
        if (!inLine)
            indent(depth);
        // A node that carries stored markup in xml is written exactly as stored, not rebuilt from
        // its name, attributes and children.
        if (!node.xml.empty()) {
            mOut += node.xml;
        } else {
            openTag(node.name, node.attributes);
            writeContent(node.name, node.text, node.children, depth, inLine);
        }
        if (!inLine)
            mOut += '\n';
    }

    void writeContent(const std::string& name, const std::string& text, const std::vector<Node>& children,
                      int depth, bool inLine)
    {
        // An element with neither children nor text becomes a self-closing tag, which reads back
        // as the same empty element.
        if (children.empty() && text.empty()) {
            mOut += "/>";
            return;
        }
        mOut += '>';
        if (children.empty()) {
            escape(text, false);
        } else {
            // Once inside mixed content, every descendant is written inline, with no tabs or line
            // feeds added, so the text reads back unchanged.
            const bool mixed = inLine || isMixed(children);
            if (!mixed)
                mOut += '\n';
            for (const Node& child : children)
                writeNode(child, depth + 1, mixed);
            if (!mixed)
                indent(depth);
        }
        mOut += "</cc:" + name + ">";
    }

    void writeColour(const ColorElement& element, int depth)
    {
        indent(depth);
        // The colour's own text travels as an unnamed child, so the text argument passed here is
        // empty.
        openTag(element.element, element.attributes);
        // The element's own text (spectra, private values) is an unnamed child, which makes it mixed content.
        writeContent(element.element, std::string(), element.children, depth, false);
        mOut += '\n';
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

    // An empty collection is still written, as a self-closing tag. Otherwise the elements of every
    // entry are written one after another, in order.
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

    // Children are written in the schema's order for Object. CreationDate is written
    // unconditionally, even when its text is empty.
    void writeObject(const Object& object, int depth)
    {
        indent(depth);
        openTag("Object", object.attributes);
        mOut += ">\n";
        indent(depth + 1);
        mOut += "<cc:CreationDate>";
        escape(object.creationDate, false);
        mOut += "</cc:CreationDate>\n";
        if (object.comment)
            writeNode(*object.comment, depth + 1, false);
        // The hasColorValues and hasDeviceColorValues flags keep present-but-empty collections
        // apart from absent ones, so an empty collection is written back as a self-closing
        // element.
        if (object.hasColorValues)
            writeEntries("ColorValues", object.colorValues, depth + 1);
        if (object.colorDifferenceValues)
            writeNode(*object.colorDifferenceValues, depth + 1, false);
        if (object.hasDeviceColorValues)
            writeEntries("DeviceColorValues", object.deviceColorValues, depth + 1);
        for (const Node& tags : object.tagCollections)
            writeNode(tags, depth + 1, false);
        if (object.physicalAttributes)
            writeNode(*object.physicalAttributes, depth + 1, false);
        close("Object", depth);
    }

    template <typename List> void writeCollection(const char* name, const List& members, int depth)
    {
        open(name, depth);
        for (const Node& member : members)
            writeNode(member, depth + 1, false);
        close(name, depth);
    }

    void writeDocument(const CxF& d)
    {
        mOut += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        // The root declares cc first, then the namespaces read from the root. qualify may append
        // more declarations for foreign root attributes.
        std::vector<Namespace> declarations{Namespace{"cc", kCoreNamespace}};
        declarations.insert(declarations.end(), d.mRootNamespaces.begin(), d.mRootNamespaces.end());
        openTag("CxF", d.mRootAttributes, declarations);
        // With no FileInformation, Resources or CustomResources, the root closes itself.
        if (!d.mFileInformation && !d.mHasResources && !d.mHasCustomResources) {
            mOut += "/>\n";
            return;
        }
        mOut += ">\n";
        if (d.mFileInformation)
            writeNode(*d.mFileInformation, 1, false);
        if (d.mHasResources) {
            open("Resources", 1);
            // Each collection flag is checked separately, so a Resources element read with a given
            // collection present but empty keeps that collection.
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
            indent(1);
            openTag("CustomResources", d.mCustomResourcesAttributes);
            if (d.mCustomResources.empty()) {
                mOut += "/>\n";
            } else {
                mOut += ">\n";
                // Each custom resource entry goes on its own line, written from its written()
                // text.
                for (const inner_CustomResources& entry : d.mCustomResources) {
                    indent(2);
                    mOut += entry.written();
                    mOut += '\n';
                }
                close("CustomResources", 1);
            }
        }
        mOut += "</cc:CxF>\n";
    }

    std::string mOut;
    int mPrefixCounter = 0;
};

std::wstring CxF::writeString() const
{
    // The writer produces UTF-8, which is converted to a wide string here.
    return lmx::utf8ToWide(CxFWriter::write(*this));
}

lmx::elmx_error CxF::writeFile(const std::wstring& path) const
{
    std::string target;
    // A path that does not convert to UTF-8, or converts to an empty string, is refused before
    // anything is touched on disk.
    if (!lmx::wideToUtf8(path, target) || target.empty())
        return lmx::ELMX_NO_FILE;
    const std::string text = CxFWriter::write(*this);
    // The new document replaces the old file only once it is complete on disk.
    std::string temporary = target + ".XXXXXX";
    // mkstemp replaces the X's in place, so temporary then holds the name of the file it created,
    // next to the target.
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return lmx::ELMX_NO_FILE;
    struct stat existing;
    // The new file takes the existing file's permission bits, or 0644 when there is none. mkstemp
    // creates its file as owner-only, so the fchmod is needed.
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    // write may store only part of the buffer, so the loop resumes from written. It retries on
    // EINTR and stops on a zero return or any other error.
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so the name never points at an unfinished file. close
    // is always called, even after a failure, so the descriptor is not left open.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
    // On any failure, the temporary file is removed and the target stays as it was.
    if (!ok) {
        ::unlink(temporary.c_str());
        return lmx::ELMX_WRITE_FAILED;
    }
    return lmx::ELMX_OK;
}

} // namespace cc
