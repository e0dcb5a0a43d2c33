/*
 * Wraps libxml2 for the binding and supplies the helpers it reads and writes with.
 * XmlDocument::parse reads a size-limited document from memory. SAX hooks share one ParseState
 * through the parser context: they record a DOCTYPE, which is refused, and the first real error,
 * and parse maps these to elmx_error codes. The free functions walk the parsed tree and serialise
 * an element together with the namespace declarations its subtree inherits, so the text reads back
 * on its own. The rest check or convert XML Schema lexical forms and convert between UTF-8 and
 * wide strings.
 */
#include "tarnwick/cxf/Lmx.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <utf8.h>

namespace lmx {

// Gives one fixed message per code. Any other value that reaches the switch, such as an integer
// cast to elmx_error, falls through to the last return.
const char* elmx_error_text(elmx_error error)
{
    switch (error) {
    case ELMX_OK:
        return "No Error";
    case ELMX_NO_FILE:
        return "Unable to open file";
    case ELMX_ALL_CARDINALITY:
        return "Violation of xs:all cardinality constraints";
    case ELMX_ATTRIBUTE_ALREADY_READ:
        return "Attribute has already been read";
    case ELMX_BAD_END_OF_ELEMENT:
        return "Bad end of element";
    case ELMX_ELEMENT_NOT_FOUND:
        return "Element not found";
    case ELMX_MANDATORY_ELEMENT_MISSING:
        return "Mandatory element missing";
    case ELMX_REQUIRED_ATTRIBUTES_MISSING:
        return "Required attribute(s) missing";
    case ELMX_UNABLE_TO_READ_ATTRIBUTE_VALUE:
        return "Unable to read attribute value";
    case ELMX_UNABLE_TO_READ_ELEMENT_VALUE:
        return "Unable to read element value";
    case ELMX_UNKNOWN_XS_ALL_ELEMENT:
        return "Unknown element in xs:all";
    case ELMX_UNEXPECTED_EMPTY_ELEMENT:
        return "Unexpected empty element";
    case ELMX_VALUE_BAD_FORMAT:
        return "Invalid value format for this type";
    case ELMX_VALUE_NOT_ENUMERATED:
        return "Value does not match enumerations";
    case ELMX_UNEXPECTED_ATTRIBUTE:
        return "Unexpected attribute";
    case ELMX_UNDEFINED_ERROR:
        return "Undefined error";
    case ELMX_XML_MALFORMED:
        return "Malformed XML";
    case ELMX_DOCTYPE_REFUSED:
        return "Document type declaration refused";
    case ELMX_INPUT_TOO_LARGE:
        return "Document too large";
    case ELMX_WRITE_FAILED:
        return "Unable to write document";
    case ELMX_TEXT_NOT_UNICODE:
        return "Text is not Unicode";
    }
    return "Undefined error";
}

namespace {

// Shared by the callbacks of one parse call through the context's _private pointer. It lives on
// parse's stack, so it is valid only while xmlCtxtReadMemory runs.
struct ParseState
{
    // Read by parse before any error flag, because stopping the parser inside a DOCTYPE also
    // raises errors.
    bool doctype = false;
    // Once set, later errors are ignored, so firstCode and firstMessage always describe the first
    // error.
    bool haveError = false;
    // libxml2's code for the first error, or 0 while there is none. parse compares it with the two
    // attribute-redefined codes.
    int firstCode = 0;
    std::string firstMessage;
};

ParseState* stateOf(void* context)
{
    // With xmlCtxtReadMemory, libxml2 passes the parser context to the callbacks as their user
    // data, so _private leads back to the state that parse stored there.
    return static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

// A DOCTYPE is where entity expansion and external loading begin: stop before anything in it is read.
void __onDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    // Recorded before stopping, so parse can tell a refused DOCTYPE apart from an ordinary fatal
    // error.
    stateOf(context)->doctype = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// Returning no input for every external entity means no bytes outside the given buffer are ever
// read.
xmlParserInputPtr __refuseEntity(void*, const xmlChar*, const xmlChar*)
{
    return nullptr;
}

void __onError(void* context, xmlErrorPtr error)
{
    ParseState* state = stateOf(context);
    // Warnings (a relative namespace URI, ...) do not make a document unreadable.
    if (state->haveError || error == nullptr || error->level < XML_ERR_ERROR)
        return;
    // Keeps the first error only; if a mismatched end tag causes further errors, the mismatch is
    // what gets reported.
    state->haveError = true;
    state->firstCode = error->code;
    state->firstMessage = error->message != nullptr ? error->message : "";
    // libxml2 messages end with a newline; trimming it lets parse use the message as detail text,
    // so "bad\n" becomes "bad".
    while (!state->firstMessage.empty() && state->firstMessage.back() == '\n')
        state->firstMessage.pop_back();
}

// libxml2 reports some input errors (encoding conversion) through its generic handler, which prints to
// stderr. Silence it for this thread while we parse and put the caller's handler back afterwards.
class QuietGenericErrors
{
public:
    // Saves the handler and context in place now, so the destructor restores exactly those, even
    // when parse exits through an exception.
    QuietGenericErrors() : mHandler(xmlGenericError), mContext(xmlGenericErrorContext)
    {
        xmlSetGenericErrorFunc(nullptr, __ignore);
    }
    ~QuietGenericErrors() { xmlSetGenericErrorFunc(mContext, mHandler); }
    // Not copyable, so the saved handler is restored once, by one object.
    QuietGenericErrors(const QuietGenericErrors&) = delete;
    QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

private:
    static void __ignore(void*, const char*, ...) {}
    xmlGenericErrorFunc mHandler;
    void* mContext;
};

// Lets unique_ptr free the parser context on every exit from parse, including the early returns
// and the bad_alloc throw.
struct ContextDeleter
{
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

} // namespace

// The tree from the last successful parse belongs to this object until the next parse or this
// destructor.
XmlDocument::~XmlDocument()
{
    if (mDoc != nullptr)
        xmlFreeDoc(mDoc);
}

// Every call starts over: an earlier tree is freed first, so after a failed call root() returns
// null. The size check runs before the empty check, so an oversized size is reported as too large
// even when data is null.
elmx_error XmlDocument::parse(const char* data, std::size_t size, const char* encoding)
{
    if (mDoc != nullptr) {
        xmlFreeDoc(mDoc);
        mDoc = nullptr;
    }
    mMessage.clear();
    if (size > kMaxDocumentBytes) {
        mMessage = "document larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
        return ELMX_INPUT_TOO_LARGE;
    }
    if (size == 0 || data == nullptr) {
        mMessage = "Document is empty";
        return ELMX_XML_MALFORMED;
    }
    // Declared before the context, so it is destroyed after the context and the caller's handler
    // returns last.
    QuietGenericErrors quiet;
    std::unique_ptr<xmlParserCtxt, ContextDeleter> context(xmlNewParserCtxt());
    if (!context)
        throw std::bad_alloc();
    ParseState state;
    // Must be set before reading starts, since each hook below finds the state through _private.
    context->_private = &state;
    // libxml2 calls internalSubset when it reaches a DOCTYPE declaration, whether or not it has an
    // internal subset.
    context->sax->internalSubset = __onDoctype;
    context->sax->resolveEntity = __refuseEntity;
    // Structured errors and warnings all come here; __onError filters them by level.
    context->sax->serror = __onError;
    // Never NOENT, DTDLOAD, DTDATTR, DTDVALID, XINCLUDE, HUGE or RECOVER.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    xmlDocPtr doc =
        xmlCtxtReadMemory(context.get(), data, static_cast<int>(size), nullptr, encoding, options);
    // A refused DOCTYPE wins over whatever errors stopping the parser there causes.
    const bool wellFormed = doc != nullptr && context->wellFormed != 0;
    // Namespace errors such as an undeclared prefix can leave a tree built and only clear
    // nsWellFormed, so it is tested apart from wellFormed.
    const bool nsWellFormed = context->nsWellFormed != 0;
    if (state.doctype) {
        // A partly built tree may still come back after the stop, so it is freed here.
        if (doc != nullptr)
            xmlFreeDoc(doc);
        mMessage = "DOCTYPE refused";
        return ELMX_DOCTYPE_REFUSED;
    }
    // Any one of the three signs rejects the document; freeing the partial tree keeps mDoc null.
    if (!wellFormed || !nsWellFormed || state.haveError) {
        if (doc != nullptr)
            xmlFreeDoc(doc);
        mMessage = state.firstMessage.empty() ? "not well-formed" : state.firstMessage;
        // An attribute given twice is the binding's "already read", not a reader error.
        if (state.firstCode == XML_ERR_ATTRIBUTE_REDEFINED ||
            state.firstCode == XML_NS_ERR_ATTRIBUTE_REDEFINED)
            return ELMX_ATTRIBUTE_ALREADY_READ;
        return ELMX_XML_MALFORMED;
    }
    // Ownership of the tree passes to this object only on full success.
    mDoc = doc;
    return ELMX_OK;
}

const xmlNode* XmlDocument::root() const
{
    // Null before the first successful parse and after any failed one.
    return mDoc != nullptr ? xmlDocGetRootElement(mDoc) : nullptr;
}

bool isElement(const xmlNode* node)
{
    // Accepts null, unlike the helpers below, which dereference their node.
    return node != nullptr && node->type == XML_ELEMENT_NODE;
}

// A node with no namespace matches only a null uri, so an empty string never stands for "no
// namespace". A namespaced node needs an equal URI; its prefix is not compared.
bool inNamespace(const xmlNode* node, const char* uri)
{
    if (node->ns == nullptr || node->ns->href == nullptr)
        return uri == nullptr;
    return uri != nullptr && std::strcmp(reinterpret_cast<const char*>(node->ns->href), uri) == 0;
}

bool hasName(const xmlNode* node, const char* uri, const char* localName)
{
    return isElement(node) && std::strcmp(reinterpret_cast<const char*>(node->name), localName) == 0 &&
           inNamespace(node, uri);
}

// Skips text, comments and other non-element children; returns null when there is no element
// child. node must not be null.
const xmlNode* firstChildElement(const xmlNode* node)
{
    const xmlNode* child = node->children;
    while (child != nullptr && child->type != XML_ELEMENT_NODE)
        child = child->next;
    return child;
}

const xmlNode* nextElement(const xmlNode* node)
{
    const xmlNode* next = node->next;
    while (next != nullptr && next->type != XML_ELEMENT_NODE)
        next = next->next;
    return next;
}

// Succeeds only for simple content. Text and CDATA pieces are joined in order and comments are
// skipped, so "a<!--c-->b" gives "ab". The first element child returns false, leaving in text
// whatever came before it. An empty element gives "" and true.
bool elementText(const xmlNode* node, std::string& text)
{
    text.clear();
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            return false;
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
            child->content != nullptr)
            text += reinterpret_cast<const char*>(child->content);
    }
    return true;
}

std::string attributeValue(const xmlAttr* attribute)
{
    std::string value;
    for (const xmlNode* child = attribute->children; child != nullptr; child = child->next)
        if (child->content != nullptr)
            value += reinterpret_cast<const char*>(child->content);
    return value;
}

// Writes the element without indentation and without any declaration made on its ancestors; an
// empty result means the dump failed.
std::string dumpElement(const xmlNode* node)
{
    std::unique_ptr<xmlBuffer, void (*)(xmlBufferPtr)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer)
        throw std::bad_alloc();
    if (xmlNodeDump(buffer.get(), node->doc, const_cast<xmlNode*>(node), 0, 0) < 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

// Empty both for a null namespace and for a default, unprefixed one.
std::string prefixOf(const xmlNs* ns)
{
    return ns != nullptr && ns->prefix != nullptr ? reinterpret_cast<const char*>(ns->prefix) : std::string();
}

// Adds a leading space so the result can follow a tag name directly: prefix "b" with "urn:beta"
// gives ` xmlns:b="urn:beta"`, and an empty prefix gives ` xmlns=...`.
std::string namespaceDeclaration(const std::string& prefix, const std::string& uri)
{
    std::string out = prefix.empty() ? " xmlns=" : " xmlns:" + prefix + "=";
    // libxml2 keeps a declaration's value as written (character references included) and quotes it with the
    // quote it does not contain; do the same so that the text reads back to the same URI.
    if (uri.find('"') == std::string::npos) {
        out += '"' + uri + '"';
    } else if (uri.find('\'') == std::string::npos) {
        out += '\'' + uri + '\'';
    } else {
        // Escapes only when the URI holds both quote kinds: a"b'c becomes "a&quot;b'c".
        out += '"';
        for (char c : uri)
            out += c == '"' ? std::string("&quot;") : std::string(1, c);
        out += '"';
    }
    return out;
}

namespace {

// Collects the namespaces an element's subtree uses without declaring them itself, in the order first met.
class NamespaceUse
{
public:
    // Walks element children depth first. The node's own declarations are pushed before its
    // element and attribute namespaces are checked, so a node that declares what it uses adds
    // nothing. resize(mark) drops those declarations afterwards, so siblings do not see them.
    void walk(const xmlNode* node)
    {
        const std::size_t mark = mDeclared.size();
        for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next)
            mDeclared.push_back(ns);
        use(node->ns);
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next)
            use(a->ns);
        for (const xmlNode* child = node->children; child != nullptr; child = child->next)
            if (child->type == XML_ELEMENT_NODE)
                walk(child);
        mDeclared.resize(mark);
    }

    // Namespaces used but not declared inside the walked subtree, one per prefix, in first-use
    // order.
    std::vector<const xmlNs*> needed;

private:
    // Two null prefixes (default namespaces) match each other; a null prefix never matches a named
    // one.
    static bool samePrefix(const xmlNs* a, const xmlNs* b)
    {
        if (a->prefix == nullptr || b->prefix == nullptr)
            return a->prefix == b->prefix;
        return std::strcmp(reinterpret_cast<const char*>(a->prefix),
                           reinterpret_cast<const char*>(b->prefix)) == 0;
    }

    // Matching is by prefix alone. A prefix already in scope or already collected is skipped,
    // whatever URI it binds.
    void use(const xmlNs* ns)
    {
        if (ns == nullptr || ns->href == nullptr)
            return;
        if (ns->prefix != nullptr && std::strcmp(reinterpret_cast<const char*>(ns->prefix), "xml") == 0)
            return;
        for (const xmlNs* declared : mDeclared)
            if (samePrefix(declared, ns))
                return;
        for (const xmlNs* known : needed)
            if (samePrefix(known, ns))
                return;
        needed.push_back(ns);
    }

    // Declarations in scope during walk, with the innermost last.
    std::vector<const xmlNs*> mDeclared;
};

} // namespace

// Example: a:Settings using prefix a itself and prefix b in a descendant, both declared on
// ancestors, gives ` xmlns:a="urn:alpha" xmlns:b="urn:beta"`.
std::string inheritedDeclarations(const xmlNode* node)
{
    NamespaceUse use;
    use.walk(node);
    std::string declarations;
    for (const xmlNs* ns : use.needed)
        declarations += namespaceDeclaration(prefixOf(ns), reinterpret_cast<const char*>(ns->href));
    return declarations;
}

std::string withDeclarations(std::string text, const xmlNode* node, const std::string& declarations)
{
    if (declarations.empty() || text.empty())
        return text;
    // The start tag opens with '<' and the qualified name; the declarations go right after it.
    std::size_t nameLength = std::strlen(reinterpret_cast<const char*>(node->name));
    // A prefix adds its own length plus one for the colon.
    if (node->ns != nullptr && node->ns->prefix != nullptr)
        nameLength += std::strlen(reinterpret_cast<const char*>(node->ns->prefix)) + 1;
    // For "<a:Settings ...>" the length is 8 + 2, so the declarations go in at offset 11, straight
    // after the qualified name.
    text.insert(1 + nameLength, declarations);
    return text;
}

// Produces text that parses on its own: the dump plus the declarations its subtree relies on from
// ancestors. An empty dump stays empty.
std::string standaloneElement(const xmlNode* node)
{
    return withDeclarations(dumpElement(node), node, inheritedDeclarations(node));
}

namespace {

bool isXmlSpace(char c)
{
    // The four XML white-space characters; form feed and vertical tab are not among them.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits with at most one decimal point and at least one digit, from `pos`; returns the end or npos.
std::size_t scanDecimal(const std::string& text, std::size_t pos)
{
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        ++pos;
    std::size_t digits = 0;
    bool point = false;
    while (pos < text.size()) {
        if (isDigit(text[pos]))
            ++digits;
        else if (text[pos] == '.' && !point)
            point = true;
        else
            break;
        ++pos;
    }
    // Examples: "+12.5x" from 0 returns 5, the index of x. "1.2.3" stops at the second point and
    // returns 3. "." and "-" return npos because they hold no digit.
    return digits > 0 ? pos : std::string::npos;
}

bool toDouble(const char* first, const char* last, double& value)
{
    // from_chars takes no leading plus, so it is stripped here; the callers have already checked
    // the rest.
    if (first != last && *first == '+')
        ++first;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    // Fails on out-of-range values and on any character left unread.
    return result.ec == std::errc() && result.ptr == last;
}

} // namespace

// Trims the ends and turns each inner run of white space into one space, so "  a \n b  " gives "a
// b".
std::string collapseWhitespace(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (char c : text) {
        if (isXmlSpace(c)) {
            // Stays false while nothing has been written, which drops leading white space; a
            // trailing run is never written because no character follows it.
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace)
            out += ' ';
        pendingSpace = false;
        out += c;
    }
    return out;
}

// Works on the collapsed text, so " false " reads as false. "yes" or "True" return false and leave
// value unchanged.
bool parseBoolean(const std::string& text, bool& value)
{
    const std::string v = collapseWhitespace(text);
    if (v == "true" || v == "1") {
        value = true;
        return true;
    }
    if (v == "false" || v == "0") {
        value = false;
        return true;
    }
    return false;
}

bool parseDecimal(const std::string& text, double& value)
{
    // The scan must reach the end, so "1e3" is refused here although parseDouble takes it.
    const std::string v = collapseWhitespace(text);
    if (scanDecimal(v, 0) != v.size())
        return false;
    // from_chars takes no leading "." after a sign well in every form; it does take ".5" and "5.".
    return toDouble(v.data(), v.data() + v.size(), value);
}

bool parseDouble(const std::string& text, double& value)
{
    const std::string v = collapseWhitespace(text);
    // Special values must match exactly, including case; "inf" finds no digit and fails the scan.
    if (v == "INF" || v == "+INF") {
        value = HUGE_VAL;
        return true;
    }
    if (v == "-INF") {
        value = -HUGE_VAL;
        return true;
    }
    if (v == "NaN") {
        value = std::nan("");
        return true;
    }
    std::size_t end = scanDecimal(v, 0);
    if (end == std::string::npos)
        return false;
    if (end < v.size() && (v[end] == 'e' || v[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < v.size() && (v[exponent] == '+' || v[exponent] == '-'))
            ++exponent;
        std::size_t digitsEnd = exponent;
        while (digitsEnd < v.size() && isDigit(v[digitsEnd]))
            ++digitsEnd;
        // An exponent marker needs at least one digit, so "1E" and "1e+" are refused.
        if (digitsEnd == exponent)
            return false;
        end = digitsEnd;
    }
    if (end != v.size())
        return false;
    return toDouble(v.data(), v.data() + v.size(), value);
}

bool parseInt(const std::string& text, int& value)
{
    // Takes an optional sign and then ASCII digits only. "+007" skips the plus before from_chars
    // and gives 7, "-0" gives 0, and "+" or "" fail the length check.
    const std::string v = collapseWhitespace(text);
    std::size_t pos = 0;
    if (!v.empty() && (v[0] == '+' || v[0] == '-'))
        pos = 1;
    if (pos == v.size())
        return false;
    for (std::size_t i = pos; i < v.size(); ++i)
        if (!isDigit(v[i]))
            return false;
    const char* first = v.data() + (v[0] == '+' ? 1 : 0);
    const auto result = std::from_chars(first, v.data() + v.size(), value);
    // Out-of-range input makes from_chars report an error, so the result is false, not a wrapped
    // value.
    return result.ec == std::errc() && result.ptr == v.data() + v.size();
}

bool parseShort(const std::string& text, short& value)
{
    int wide = 0;
    // The range is checked in int: 32767 passes and 32768 is refused.
    if (!parseInt(text, wide) || wide < -32768 || wide > 32767)
        return false;
    value = static_cast<short>(wide);
    return true;
}

bool isDateTime(const std::string& text)
{
    // -?YYYY-MM-DDThh:mm:ss(.s+)?(Z|(+|-)hh:mm)?
    const std::string v = collapseWhitespace(text);
    std::size_t p = 0;
    // Both helpers move p past what they match; digits(n) needs n more digits at p.
    auto digits = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++p)
            if (p >= v.size() || !isDigit(v[p]))
                return false;
        return true;
    };
    auto literal = [&](char c) {
        if (p >= v.size() || v[p] != c)
            return false;
        ++p;
        return true;
    };
    if (p < v.size() && v[p] == '-')
        ++p;
    // At least four year digits, and the loop takes any further ones.
    if (!digits(4))
        return false;
    while (p < v.size() && isDigit(v[p]))
        ++p;
    if (!(literal('-') && digits(2) && literal('-') && digits(2) && literal('T') && digits(2) &&
          literal(':') && digits(2) && literal(':') && digits(2)))
        return false;
    // A point needs at least one digit after it: ".125" is accepted, while a bare "." before the
    // end is refused.
    if (p < v.size() && v[p] == '.') {
        ++p;
        if (!digits(1))
            return false;
        while (p < v.size() && isDigit(v[p]))
            ++p;
    }
    // The zone is optional: "2024-03-01T10:00:00.125" ends here and is accepted.
    if (p == v.size())
        return true;
    if (v[p] == 'Z')
        return p + 1 == v.size();
    if (v[p] != '+' && v[p] != '-')
        return false;
    ++p;
    // An offset must be exactly hh:mm after its sign, as in +01:00.
    return digits(2) && literal(':') && digits(2) && p == v.size();
}

bool isNCName(const std::string& text)
{
    // A digit, hyphen or point cannot start the name. The loop refuses ':' because it is neither
    // alphanumeric nor one of _ - .
    if (text.empty() || isDigit(text[0]) || text[0] == '-' || text[0] == '.')
        return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above, which are parts of UTF-8 sequences, pass without a check.
        if (u >= 0x80)
            continue;
        if (!(std::isalnum(u) != 0 || c == '_' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

bool isToken(const std::string& text)
{
    // True for one word after collapsing: "  a  " passes, while "a b" and an all-space string do
    // not.
    const std::string v = collapseWhitespace(text);
    return !v.empty() && v.find(' ') == std::string::npos;
}

// Reads the number at the start and ignores what follows: "  12.5e3xyz" gives 12500, and "1e"
// gives 1 because the exponent has no digits. " -e5" gives 0, as does a value too large for a
// finite double.
double leadingNumber(const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && (isXmlSpace(text[pos]) || text[pos] == '\f' || text[pos] == '\v'))
        ++pos;
    std::size_t end = scanDecimal(text, pos);
    if (end == std::string::npos)
        return 0.0;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
            ++exponent;
        std::size_t digitsEnd = exponent;
        while (digitsEnd < text.size() && isDigit(text[digitsEnd]))
            ++digitsEnd;
        if (digitsEnd > exponent)
            end = digitsEnd;
    }
    double value = 0.0;
    if (!toDouble(text.data() + pos, text.data() + end, value) || !std::isfinite(value))
        return 0.0;
    return value;
}

// Converts wchar_t units to UTF-8. On a lone surrogate or a value above 0x10FFFF it returns false,
// leaving in utf8 what was converted before it.
bool wideToUtf8(const std::wstring& wide, std::string& utf8)
{
    utf8.clear();
    utf8.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t cp = static_cast<std::uint32_t>(wide[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= wide.size())
                return false;
            const std::uint32_t low = static_cast<std::uint32_t>(wide[i + 1]);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // Combines a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp > 0x10FFFF)
            return false;
        utf8::append(cp, std::back_inserter(utf8));
    }
    return true;
}

// Stores one wchar_t per code point; the byte count is an upper bound on the result's length.
// utfcpp's checked utf8to32 throws on invalid UTF-8 rather than returning a status.
std::wstring utf8ToWide(const std::string& utf8)
{
    std::wstring wide;
    wide.reserve(utf8.size());
    utf8::utf8to32(utf8.begin(), utf8.end(), std::back_inserter(wide));
    return wide;
}

} // namespace lmx
