#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace QuenraDevice {

// The measurement modes a device class offers, in the order it lists them, each with the
// SDK's own mode (a name or a number). Looked up either way: a client's mode name to the
// SDK's mode for SetMode, and the SDK's current mode back to its name for the record.
// Where several rows share a key the first row wins in that direction (two mode names
// for one SDK mode answer the first name).
template <class SdkMode = std::string> class ModeTable
{
public:
    struct Row
    {
        std::string name;
        SdkMode sdkMode;
    };

    ModeTable(std::initializer_list<Row> rows) : mRows(rows) {}

    // The SDK's mode for a mode name (exact, case-sensitive); null when not in the table.
    const SdkMode* sdkModeFor(const std::string& name) const
    {
        for (const Row& row : mRows)
            if (row.name == name)
                return &row.sdkMode;
        return nullptr;
    }

    // The mode name for an SDK mode; null when not in the table.
    const std::string* nameFor(const SdkMode& sdkMode) const
    {
        for (const Row& row : mRows)
            if (row.sdkMode == sdkMode)
                return &row.name;
        return nullptr;
    }

    bool contains(const std::string& name) const { return sdkModeFor(name) != nullptr; }

    // The mode names in the table's order (for MutableDevice::setModes).
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const Row& row : mRows)
            out.push_back(row.name);
        return out;
    }

    const std::vector<Row>& rows() const { return mRows; }

private:
    std::vector<Row> mRows;
};

} // namespace QuenraDevice
