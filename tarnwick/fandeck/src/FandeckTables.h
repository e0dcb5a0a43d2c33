// What the fandeck image builder prepares for the colour table: the two documents, the samples in page order
// and the lookup tables, all keyed by views into the documents (which outlive the tables).
#pragma once

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnwick/cxf/CxF.h"
#include "tarnwick/fandeck/CxF3Fandeck.h"
#include "tarnwick/fandeck/FandeckBuilder.h"
#include "tarnwick/fandeck/FandeckImage.h"

namespace fandeck {

constexpr std::size_t kLanguageCount = 23; // ids 0 to 22

template <typename Value> using TextTable = std::unordered_map<std::string_view, Value>;

struct FandeckTables
{
    const cc::CxF* core = nullptr;
    const Fandeck* extension = nullptr;
    std::vector<Patch> patches; // sorted

    TextTable<const cc::Object*> objects;             // Object Id
    TextTable<std::string_view> shortColourNames;     // ShortNames Color ColorId
    TextTable<std::string_view> shortIngredientNames; // ShortNames Ingredient IngredientId
    TextTable<std::string_view> colourNames;          // Colors Color Id
    TextTable<std::uint32_t> colourPositions;         // Sample ColorId: its first patch
    TextTable<std::string_view> ingredientNames;      // Ingredient Id: its text
    TextTable<std::size_t> ingredientPositions;       // Ingredient text
    TextTable<std::size_t> formulas;                  // Formula ColorId
    TextTable<std::size_t> methods;                   // Method Id
    TextTable<std::size_t> harmonyColours;            // harmony Color ColorId
    // Per Notes element: its language id and the position of each colour in that element.
    std::vector<std::uint16_t> notesLanguage;
    std::vector<TextTable<std::size_t>> notesColours;
    TextTable<std::vector<std::size_t>> notesOfColour; // ColorId: the Notes elements that list it, in order
    std::array<int, kLanguageCount> lastNotesOfLanguage{}; // -1: no Notes element of that language

    // Inserts unless the key is there: the first occurrence wins.
    template <typename Value> static void enter(TextTable<Value>& table, std::string_view key, Value value)
    {
        table.emplace(key, value);
    }
};

// Writes the colour-table section (without its u32 length).
void writeColourTable(const FandeckTables& tables, sectionHelper& section);

} // namespace fandeck
