// Small CxF3 fandeck documents for tests, assembled from pieces.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fdktest {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string dataPath(const char* name)
{
    return std::string(TW_TEST_DATA) + "/" + name;
}

// Replaces the one occurrence of `from`; throws when it is not there, so that a variant never silently
// equals its base document.
inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::runtime_error("not in the document: " + from);
    return text.replace(at, from.size(), to);
}

inline std::string number(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

inline std::string lab(const std::string& spec, double l, double a, double b)
{
    return "<cc:ColorCIELab ColorSpecification=\"" + spec + "\"><cc:L>" + number(l) + "</cc:L><cc:A>" +
           number(a) + "</cc:A><cc:B>" + number(b) + "</cc:B></cc:ColorCIELab>";
}

inline std::string srgb(const std::string& spec, int r, int g, int b, const std::string& maxRange = "")
{
    return "<cc:ColorSRGB ColorSpecification=\"" + spec + "\">" +
           (maxRange.empty() ? "" : "<cc:MaxRange>" + maxRange + "</cc:MaxRange>") + "<cc:R>" +
           std::to_string(r) + "</cc:R><cc:G>" + std::to_string(g) + "</cc:G><cc:B>" + std::to_string(b) +
           "</cc:B></cc:ColorSRGB>";
}

inline std::string cmyk(const std::string& spec, const std::string& name, const std::string& c,
                        const std::string& m, const std::string& y, const std::string& k)
{
    return "<cc:ColorCMYK ColorSpecification=\"" + spec + "\" Name=\"" + name + "\"><cc:Cyan>" + c +
           "</cc:Cyan><cc:Magenta>" + m + "</cc:Magenta><cc:Yellow>" + y + "</cc:Yellow><cc:Black>" + k +
           "</cc:Black></cc:ColorCMYK>";
}

inline std::string object(const std::string& id, const std::string& values, const std::string& device = "")
{
    return "<cc:Object ObjectType=\"Standard\" Name=\"" + id + "\" Id=\"" + id +
           "\"><cc:CreationDate>2024-03-01T10:00:00Z</cc:CreationDate>" +
           (values.empty() ? "" : "<cc:ColorValues>" + values + "</cc:ColorValues>") +
           (device.empty() ? "" : "<cc:DeviceColorValues>" + device + "</cc:DeviceColorValues>") +
           "</cc:Object>";
}

// A core document with these objects whose first custom resource is `fandeck` (after `before`).
inline std::string document(const std::string& objects, const std::string& fandeck,
                            const std::string& before = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cc:CxF "
           "xmlns:cc=\"http://colorexchangeformat.com/CxF3-core\">"
           "<cc:Resources><cc:ObjectCollection>" +
           objects + "</cc:ObjectCollection></cc:Resources><cc:CustomResources>" + before + fandeck +
           "</cc:CustomResources></cc:CxF>";
}

// A Fandeck element (default namespace) with this content.
inline std::string fandeck(const std::string& content)
{
    return "<Fandeck xmlns=\"http://colorexchangeformat.com/CxF-Fandeck-1.0\">" + content + "</Fandeck>";
}

// Identification, Colors with one Color per id (named by `names`), Pages with one page per entry of `pages`
// (each a run of Sample elements), then `extra`.
inline std::string fandeckContent(const std::vector<std::pair<std::string, std::string>>& colours,
                                  const std::string& pages, const std::string& extra = "")
{
    std::string content = "<Identification><Name>Test</Name></Identification><Colors>";
    for (const auto& c : colours)
        content += "<Color Id=\"" + c.first + "\">" + c.second + "</Color>";
    return content + "</Colors><Pages>" + pages + "</Pages>" + extra;
}

inline std::string sample(const std::string& colorId, const std::string& objectId,
                          const std::string& more = "")
{
    return "<Sample ColorId=\"" + colorId + "\"" +
           (objectId.empty() ? "" : " ObjectId=\"" + objectId + "\"") + (more.empty() ? "" : " " + more) +
           "/>";
}

} // namespace fdktest
