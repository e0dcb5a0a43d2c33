// XML reading layer shared by the CxF3 core document model and the fandeck extension binding.
//
// Every reading of CxF3 text answers an `lmx::elmx_error`: 0 when the text was read completely, else the
// number of the first error. Numbers below 100 are the binding errors the document models raise; numbers
// from 100 are this layer's own:
//
//   100  ELMX_XML_MALFORMED      the text is not well-formed XML (also: empty text, unsupported or wrong
//                                encoding, invalid UTF-8, an undeclared namespace prefix, nesting deeper
//                                than kMaxNestingDepth, content after the root element)
//   101  ELMX_DOCTYPE_REFUSED    the text carries a document type declaration (internal subset, external
//                                DTD, entity declarations): refused before any declaration is looked at
//   102  ELMX_INPUT_TOO_LARGE    the text is larger than kMaxDocumentBytes; refused before parsing
//   103  ELMX_WRITE_FAILED       the writer could not produce or store the whole document
//   104  ELMX_TEXT_NOT_UNICODE   wide text handed in holds a lone surrogate or a value beyond U+10FFFF
//
// The parser never loads a DTD, never substitutes entities, never touches the network and never processes
// XInclude: CxF3 documents come from outside the machine.
#pragma once

#include <cstddef>
#include <string>

#include <libxml/tree.h>

namespace lmx {

enum elmx_error : int
{
    ELMX_OK = 0,
    ELMX_NO_FILE = 1,
    ELMX_ALL_CARDINALITY = 2,
    ELMX_ATTRIBUTE_ALREADY_READ = 3,
    ELMX_BAD_END_OF_ELEMENT = 10,
    ELMX_ELEMENT_NOT_FOUND = 16,
    ELMX_MANDATORY_ELEMENT_MISSING = 21,
    ELMX_REQUIRED_ATTRIBUTES_MISSING = 25,
    ELMX_UNABLE_TO_READ_ATTRIBUTE_VALUE = 28,
    ELMX_UNABLE_TO_READ_ELEMENT_VALUE = 29,
    ELMX_UNKNOWN_XS_ALL_ELEMENT = 30,
    ELMX_UNEXPECTED_EMPTY_ELEMENT = 32,
    ELMX_VALUE_BAD_FORMAT = 35,
    ELMX_VALUE_NOT_ENUMERATED = 38,
    ELMX_UNEXPECTED_ATTRIBUTE = 39,
    ELMX_UNDEFINED_ERROR = 42,
    ELMX_XML_MALFORMED = 100,
    ELMX_DOCTYPE_REFUSED = 101,
    ELMX_INPUT_TOO_LARGE = 102,
    ELMX_WRITE_FAILED = 103,
    ELMX_TEXT_NOT_UNICODE = 104,
};

// The kit's text for a number ("No Error", "Element not found", ...).
const char* elmx_error_text(elmx_error error);

// A parsed tree keeps about nine times the input in memory; 32 MiB of text stays below 300 MB.
constexpr std::size_t kMaxDocumentBytes = 32u * 1024u * 1024u;
// libxml2's own limit without XML_PARSE_HUGE; our recursive walks rely on it.
constexpr int kMaxNestingDepth = 256;

constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// One parsed document. Owns the libxml2 tree.
class XmlDocument
{
public:
    XmlDocument() = default;
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Parses `size` bytes. `encoding` overrides the document's declared encoding (nullptr: as declared).
    elmx_error parse(const char* data, std::size_t size, const char* encoding = nullptr);

    const xmlNode* root() const;
    // libxml2's description of the first error of a failed parse (empty after success).
    const std::string& message() const { return mMessage; }

private:
    xmlDocPtr mDoc = nullptr;
    std::string mMessage;
};

// Tree helpers.
bool isElement(const xmlNode* node);
bool inNamespace(const xmlNode* node, const char* uri);
bool hasName(const xmlNode* node, const char* uri, const char* localName);
const xmlNode* firstChildElement(const xmlNode* node);
const xmlNode* nextElement(const xmlNode* node);
// Concatenated text and CDATA children; false when the element holds a child element.
bool elementText(const xmlNode* node, std::string& text);
std::string attributeValue(const xmlAttr* attribute);
// The element's XML text as it stands: only namespace declarations written on the element itself.
std::string dumpElement(const xmlNode* node);
// The declarations (` xmlns:p="uri"`, ...) of every namespace prefix the element or its content uses from its
// ancestors, in the order first used; empty when it declares all it uses.
std::string inheritedDeclarations(const xmlNode* node);
// `text`, the element's dumped XML text, with `declarations` added to its start tag.
std::string withDeclarations(std::string text, const xmlNode* node, const std::string& declarations);
// The element's XML text with its inherited declarations: it means the same wherever it is written.
std::string standaloneElement(const xmlNode* node);
// ` xmlns:prefix="uri"` (` xmlns="uri"` for the empty prefix), quoted the way libxml2 writes declarations.
std::string namespaceDeclaration(const std::string& prefix, const std::string& uri);
// The text of a node's prefix (empty when it has none).
std::string prefixOf(const xmlNs* ns);

// XML Schema datatypes (lexical checks; `text` is the raw value).
std::string collapseWhitespace(const std::string& text);
bool parseBoolean(const std::string& text, bool& value);
bool parseDecimal(const std::string& text, double& value);
bool parseDouble(const std::string& text, double& value);
bool parseShort(const std::string& text, short& value);
bool parseInt(const std::string& text, int& value);
bool isDateTime(const std::string& text);
// xs:NCName (a name without colon, not starting with a digit, '-' or '.'; non-ASCII letters taken as
// letters).
bool isNCName(const std::string& text);
// An enumeration value's form (xs:NMTOKEN after collapsing white space): one token, not empty.
bool isToken(const std::string& text);
// The longest leading decimal number after leading white space, as C's atof reads it but always in the
// "C" locale and never infinite or NaN; 0 when there is none.
double leadingNumber(const std::string& text);

// Wide text (one code point per wchar_t; surrogate pairs are joined) to UTF-8 and back.
bool wideToUtf8(const std::wstring& wide, std::string& utf8);
std::wstring utf8ToWide(const std::string& utf8);

} // namespace lmx
