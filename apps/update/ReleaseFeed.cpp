/*
 * Parses an XML release feed with libxml2 into Release records and picks the newest one above an
 * installed version. Parse caps the input size and turns network access off. A SAX hook aborts the
 * parse on any document type declaration. The root must be <releases>, and each <release> child
 * with a dotted version and a URL is kept. readRelease maps known child elements onto fields,
 * trimming every field except the notes.
 */
#include "ReleaseFeed.h"

#include "ReleaseVersion.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

namespace QuenraUpdate {

namespace {

struct ContextFree
{
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct DocumentFree
{
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// A document type declaration is where entity definitions live: the parse stops there.
void __refuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    // Parse stores the flag in the context's _private pointer before parsing; xmlStopParser ends
    // the parse at this point.
    auto* parser = static_cast<xmlParserCtxt*>(context);
    *static_cast<bool*>(parser->_private) = true;
    xmlStopParser(parser);
}

bool isElementNamed(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The element's text; its child elements, if any, add nothing.
std::string textOf(const xmlNode* element)
{
    std::string text;
    for (const xmlNode* child = element->children; child; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            text += reinterpret_cast<const char*>(child->content);
    }
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    // Example: "  1.2\n" gives first 2 and last 4, so substr(2, 3) yields "1.2".
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<uint64_t> lengthOf(const std::string& text)
{
    // At most 19 digits keeps stoull from overflowing. Nineteen nines is below 2^64 (about
    // 1.8e19), while twenty digits may not fit.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

Release readRelease(const xmlNode* element)
{
    Release release;
    for (const xmlNode* field = element->children; field; field = field->next) {
        if (field->type != XML_ELEMENT_NODE)
            continue;
        // When an element is repeated, the later one overwrites the earlier, so the last
        // occurrence wins.
        const std::string text = textOf(field);
        if (isElementNamed(field, "version"))
            release.version = trimmed(text);
        else if (isElementNamed(field, "shortVersion"))
            release.shortVersion = trimmed(text);
        else if (isElementNamed(field, "url"))
            release.url = trimmed(text);
        else if (isElementNamed(field, "length"))
            release.length = lengthOf(trimmed(text));
        else if (isElementNamed(field, "signature"))
            release.signature = trimmed(text);
        else if (isElementNamed(field, "notes"))
            release.notes = text;
    }
    return release;
}

} // namespace

bool ReleaseFeed::Parse(const std::string& xml, std::vector<Release>& releases, std::string& problem)
{
    releases.clear();
    // Checking the size before parsing also keeps the int cast for xmlCtxtReadMemory in range.
    if (xml.size() > kMaxFeedBytes) {
        problem = "the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes";
        return false;
    }
    std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
    if (!context) {
        problem = "out of memory";
        return false;
    }
    bool doctype = false;
    context->_private = &doctype;
    // Replacing the internalSubset hook catches a DOCTYPE before any of its entity definitions are
    // processed.
    context->sax->internalSubset = __refuseDoctype;
    // Never NOENT, DTDLOAD, DTDATTR, DTDVALID, XINCLUDE or HUGE.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocumentFree> document(xmlCtxtReadMemory(
        context.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options));
    // Checked first, because a stopped parse also leaves the document missing or not well-formed
    // and would otherwise get the generic message.
    if (doctype) {
        problem = "the feed has a document type declaration";
        return false;
    }
    if (!document || !context->wellFormed) {
        const xmlError* error = xmlCtxtGetLastError(context.get());
        problem = "the feed is not well-formed XML";
        if (error && error->message)
            problem += ": " + trimmed(error->message);
        return false;
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root || !isElementNamed(root, "releases")) {
        problem = "the feed is not a <releases> document";
        return false;
    }
    for (const xmlNode* node = root->children; node; node = node->next) {
        if (!isElementNamed(node, "release"))
            continue;
        Release release = readRelease(node);
        // Invalid releases are skipped silently; a feed where all of them are invalid still
        // parses, giving an empty list.
        if (IsDottedVersion(release.version) && !release.url.empty())
            releases.push_back(std::move(release));
    }
    return true;
}

std::optional<Release> ReleaseFeed::Newest(const std::vector<Release>& releases,
                                           const std::string& installedVersion)
{
    std::optional<Release> newest;
    for (const Release& release : releases) {
        // An empty installed version turns this filter off, so the newest of all releases wins.
        // With the strict greater-than, ties keep the first listed: "1.0" and "1.00" compare
        // equal.
        if (!installedVersion.empty() && CompareVersions(release.version, installedVersion) <= 0)
            continue;
        if (!newest || CompareVersions(release.version, newest->version) > 0)
            newest = release;
    }
    return newest;
}

} // namespace QuenraUpdate
