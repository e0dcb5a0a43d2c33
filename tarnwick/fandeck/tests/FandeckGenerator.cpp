/*
 * Builds a complete CxF3 document with a fandeck custom resource as one string, derived only from
 * the shape's fields, so the same shape always yields the same text. Each colour index i appears
 * as a core object with id "o<i>" carrying two Lab values, an sRGB value and a CMYK device value.
 * It also appears as a fandeck colour "c<i>" that pages, harmonies, formulas, exclusions and notes
 * refer back to. The sections are appended in one fixed order, each driven by its own loop over
 * the colour indices.
 */
#include "FandeckGenerator.h"

#include <cstdio>

namespace {

// Formats exactly three doubles into a stack buffer and appends the result; every template passed
// in this file takes three numeric conversions.
void append(std::string& out, const char* format, double a, double b, double c)
{
    char buffer[320];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    out += buffer;
}

} // namespace

std::string generateFandeck(const FandeckShape& shape)
{
    std::string doc;
    // Reserves an estimated size that grows with the colour count, so that the repeated appends
    // below rarely reallocate.
    doc.reserve(shape.colours * 1200 + 4096);
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<cc:CxF xmlns:cc=\"http://colorexchangeformat.com/CxF3-core\">\n"
           "<cc:FileInformation><cc:Creator>generator</cc:Creator></cc:FileInformation>\n"
           "<cc:Resources><cc:ObjectCollection>\n";
    for (std::size_t i = 0; i < shape.colours; ++i) {
        // L runs from 20.0 to 89.9 in steps of 0.1 and repeats every 700 colours, e.g. i = 705
        // gives 20.5.
        const double l = 20.0 + static_cast<double>(i % 700) / 10.0;
        // The cast to int comes before subtracting 50, because subtracting from the unsigned
        // remainder would wrap; a runs from -25.0 to 25.0 in steps of 0.5, e.g. i = 0 gives -25.0.
        const double a = static_cast<double>(static_cast<int>(i % 101) - 50) / 2.0;
        // b runs from -41/3 to 41/3 and repeats every 83 colours, a different period from a so the
        // pairs vary.
        const double b = static_cast<double>(static_cast<int>(i % 83) - 41) / 3.0;
        const std::string id = std::to_string(i);
        doc += "<cc:Object ObjectType=\"Standard\" Name=\"Colour " + id + "\" Id=\"o" + id +
               "\"><cc:CreationDate>2024-03-01T10:00:00Z</cc:CreationDate><cc:ColorValues>\n";
        append(doc,
               "<cc:ColorCIELab "
               "ColorSpecification=\"CS-TW.A-10\"><cc:L>%.2f</cc:L><cc:A>%.2f</cc:A><cc:B>%.2f</cc:B></"
               "cc:ColorCIELab>\n",
               l, a, b);
        // The second specification is offset from the first, so the two Lab values of one object
        // always differ.
        append(doc,
               "<cc:ColorCIELab "
               "ColorSpecification=\"CS-TW.D65-10\"><cc:L>%.2f</cc:L><cc:A>%.2f</cc:A><cc:B>%.2f</cc:B></"
               "cc:ColorCIELab>\n",
               l + 0.5, a - 0.25, b + 1);
        // Different multipliers keep the three channels apart, and %.0f prints them as integers
        // from 0 to 255.
        append(doc,
               "<cc:ColorSRGB "
               "ColorSpecification=\"CS-REF.D65-2\"><cc:R>%.0f</cc:R><cc:G>%.0f</cc:G><cc:B>%.0f</cc:B></"
               "cc:ColorSRGB>\n",
               static_cast<double>(i % 256), static_cast<double>((i * 7) % 256),
               static_cast<double>((i * 13) % 256));
        doc += "</cc:ColorValues><cc:DeviceColorValues>";
        // Cyan, magenta and yellow stay within 0 to 99, and black is always 5.
        append(doc,
               "<cc:ColorCMYK ColorSpecification=\"CS-REF.D65-2\" "
               "Name=\"Standard\"><cc:Cyan>%.1f</cc:Cyan><cc:Magenta>%.1f</cc:Magenta><cc:Yellow>%.1f</"
               "cc:Yellow><cc:Black>5</cc:Black></cc:ColorCMYK>",
               static_cast<double>(i % 100), static_cast<double>((i * 3) % 100),
               static_cast<double>((i * 5) % 100));
        doc += "</cc:DeviceColorValues></cc:Object>\n";
    }
    doc += "</cc:ObjectCollection></cc:Resources>\n<cc:CustomResources>\n"
           "<fd:Fandeck xmlns:fd=\"http://colorexchangeformat.com/CxF-Fandeck-1.0\">\n"
           "<fd:Identification><fd:Name>Generated</fd:Name><fd:Edition>1</fd:Edition></"
           "fd:Identification>\n<fd:Colors>\n";
    for (std::size_t i = 0; i < shape.colours; ++i)
        doc += "<fd:Color Id=\"c" + std::to_string(i) + "\">Colour " + std::to_string(i) + "</fd:Color>\n";
    doc += "</fd:Colors>\n<fd:Pages><fd:Relations><fd:PageOrder>Numeric</fd:PageOrder><fd:RowOrder>Numeric</"
           "fd:RowOrder></fd:Relations>\n";
    // A coloursPerPage of 0 puts every colour on a single page.
    const std::size_t perPage = shape.coloursPerPage == 0 ? shape.colours : shape.coloursPerPage;
    // Pages in reverse document order so that the sort has work to do.
    const std::size_t pageCount = (shape.colours + perPage - 1) / perPage;
    // The test p-- > 0 counts from pageCount - 1 down to 0 without the unsigned index wrapping,
    // and each page is named p + 1.
    for (std::size_t p = pageCount; p-- > 0;) {
        doc += "<fd:Page Name=\"" + std::to_string(p + 1) + "\">";
        // Page p holds the colours from p * perPage up to the end of the page or the last colour,
        // and Row restarts at 1 on each page; with 20 per page, i = 45 lands on page 3 in row 6.
        for (std::size_t i = p * perPage; i < shape.colours && i < (p + 1) * perPage; ++i)
            doc += "<fd:Sample ColorId=\"c" + std::to_string(i) + "\" ObjectId=\"o" + std::to_string(i) +
                   "\" Row=\"" + std::to_string(i % perPage + 1) + "\"/>";
        doc += "</fd:Page>\n";
    }
    doc += "</fd:Pages>\n<fd:ColorHarmonies><fd:Methods><fd:Method "
           "Id=\"m1\">Complementary</fd:Method></fd:Methods>\n";
    // Colours are paired c0 with c1, c2 with c3 and so on; with an odd count the last colour has
    // no harmony, and the i + 1 test avoids an unsigned wrap when there are no colours.
    for (std::size_t i = 0; i + 1 < shape.colours; i += 2)
        doc += "<fd:Color ColorId=\"c" + std::to_string(i) + "\"><fd:Harmony ColorId=\"c" +
               std::to_string(i + 1) + "\" MethodId=\"m1\" Primary=\"true\"/></fd:Color>\n";
    doc += "</fd:ColorHarmonies>\n<fd:ColorFormulas><fd:Ingredients><fd:Ingredient "
           "Id=\"i1\">White</fd:Ingredient>"
           "<fd:Ingredient Id=\"i2\">Oxide Red</fd:Ingredient><fd:Ingredient Id=\"i3\">Lamp "
           "Black</fd:Ingredient></fd:Ingredients>\n";
    // The amount of i1 runs from 10.5 to 99.5, and the second ingredient alternates between i2 for
    // even and i3 for odd colours, e.g. i = 3 gives 13.5 of i1 and 0.25 of i3.
    for (std::size_t i = 0; i < shape.colours; ++i)
        doc += "<fd:Formula ColorId=\"c" + std::to_string(i) + "\"><fd:Amount IngredientId=\"i1\">" +
               std::to_string(i % 90 + 10) + ".5</fd:Amount><fd:Amount IngredientId=\"i" +
               std::to_string(i % 2 + 2) + "\">0.25</fd:Amount></fd:Formula>\n";
    doc += "</fd:ColorFormulas>\n<fd:Supplements><fd:SpecialColors><fd:ExcludeFromMatching Device=\"KL450\">";
    // With excludeAll every id is listed; otherwise only c7, c57, c107 and so on, one id per line
    // inside the single element.
    for (std::size_t i = 0; i < shape.colours; ++i)
        if (shape.excludeAll || i % 50 == 7)
            doc += "c" + std::to_string(i) + "\n";
    doc += "</fd:ExcludeFromMatching></fd:SpecialColors>\n<fd:CustomColorNotes><fd:Notes xml:lang=\"en\">\n";
    // Every third colour gets a note: c0, c3, c6 and so on.
    for (std::size_t i = 0; i < shape.colours; i += 3)
        doc += "<fd:Color ColorId=\"c" + std::to_string(i) +
               "\"><fd:Note Kind=\"Use\">Interior</fd:Note></fd:Color>\n";
    doc += "</fd:Notes></fd:CustomColorNotes></fd:Supplements>\n</fd:Fandeck>\n</cc:CustomResources>\n</"
           "cc:CxF>\n";
    return doc;
}
