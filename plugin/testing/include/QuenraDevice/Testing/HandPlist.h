#pragma once

// Posts the framework's coder would never write, for the tests of what receivers do with them:
// a binary property list put together object by object (one-byte references: under 256
// objects; texts under 256 bytes).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QuenraDevice::Testing {

struct HandPlist
{
    std::vector<std::string> objects;

    // The object's bytes as they stand (any marker, well-formed or not); its index.
    int add(std::string bytes)
    {
        objects.push_back(std::move(bytes));
        return static_cast<int>(objects.size() - 1);
    }
    int text(const std::string& value)
    {
        const std::string marker = value.size() < 15
                                       ? std::string(1, char(0x50 | value.size()))
                                       : std::string{char(0x5F), char(0x10), char(value.size())};
        return add(marker + value);
    }
    int integer(unsigned char value) { return add(std::string{char(0x10), char(value)}); }
    int dictionary(const std::vector<std::pair<int, int>>& members)
    {
        std::string bytes(1, char(0xD0 | members.size()));
        for (const auto& member : members)
            bytes += char(member.first);
        for (const auto& member : members)
            bytes += char(member.second);
        return add(bytes);
    }
    std::string bytes(int root) const
    {
        std::string out = "bplist00";
        std::vector<std::size_t> offsets;
        for (const std::string& object : objects) {
            offsets.push_back(out.size());
            out += object;
        }
        const std::size_t table = out.size();
        const int offsetSize = table < 256 ? 1 : 2;
        for (const std::size_t offset : offsets) {
            if (offsetSize == 2)
                out += char(offset >> 8);
            out += char(offset);
        }
        out += std::string(6, '\0');
        out += char(offsetSize);
        out += char(1); // reference size: under 256 objects
        for (const std::uint64_t value :
             {std::uint64_t(objects.size()), std::uint64_t(root), std::uint64_t(table)})
            for (int shift = 56; shift >= 0; shift -= 8)
                out += char(value >> shift);
        return out;
    }
};

// A "Measure" command post (kind 1) from process `sender`, its receipt `sender` and `ticket`,
// for `deviceName` (and `devicePath` unless empty), its Arguments whatever `arguments` adds.
template <class Arguments>
std::string CommandWithArguments(const std::string& sender, const std::string& deviceName,
                                 const std::string& devicePath, Arguments arguments,
                                 const std::string& ticket = "t-1")
{
    HandPlist plist;
    const int argumentsObject = arguments(plist);
    const int receipt = plist.dictionary(
        {{plist.text("ProcessIdentifier"), plist.text(sender)}, {plist.text("Ticket"), plist.text(ticket)}});
    std::vector<std::pair<int, int>> command = {{plist.text("Name"), plist.text("Measure")},
                                                {plist.text("DeviceName"), plist.text(deviceName)},
                                                {plist.text("Arguments"), argumentsObject},
                                                {plist.text("Receipt"), receipt}};
    if (!devicePath.empty())
        command.push_back({plist.text("DevicePath"), plist.text(devicePath)});
    const int commandObject = plist.dictionary(command);
    const int root = plist.dictionary({{plist.text("Kind"), plist.integer(1)},
                                       {plist.text("Sender"), plist.text(sender)},
                                       {plist.text("Command"), commandObject}});
    return plist.bytes(root);
}

} // namespace QuenraDevice::Testing
