/*
 * Exercises Properties sets. A set made with a null parent starts a group, and a child joins its
 * parent's group. Lookup covers the whole group and then the global set. Failures arrive as
 * TarnwickException numbers, which NumberOf captures: 0x10001 read-only, 0x10002 missing name,
 * 0x10003 bad parent, 0x10005 unset dynamic value, 0x10006 failed check.
 */
#include "tarnwick/utilities/Properties.h"

#include <gtest/gtest.h>

using Orvesta::DeviceDriver::Tarnwick::TarnwickException;
using Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration::Properties;

namespace {

// Returns 0 when nothing is thrown, so a missing exception shows as a number mismatch. The message
// is filled only when a pointer is given and an exception arrives.
std::int64_t NumberOf(const std::function<void()>& call, std::string* message = nullptr)
{
    try {
        call();
    } catch (const TarnwickException& e) {
        if (message)
            *message = e.what();
        return e.GetErrorNumber();
    }
    return 0;
}

} // namespace

TEST(Properties, LookupPrefersTheGroupOverTheGlobalSet)
{
    auto global = Properties::GlobalProperties();
    global->AddProperty("Shared", "global", false);
    global->AddProperty("OnlyGlobal", "g", true);
    Properties root(nullptr, "Root");
    Properties member(&root, "Member");
    root.AddProperty("Shared", "device", false);
    member.AddProperty("MemberKey", "m", false);

    // Member finds root's "Shared" ahead of the global one, while the global set keeps its own
    // value.
    EXPECT_EQ(member.GetValue("Shared"), "device");
    EXPECT_EQ(global->GetValue("Shared"), "global");
    EXPECT_EQ(root.GetValue("MemberKey"), "m"); // sets of a group see each other
    EXPECT_EQ(member.GetValue("OnlyGlobal"), "g");
    EXPECT_FALSE(global->HasProperty("MemberKey")); // the global set sees only its own group

    std::string message;
    EXPECT_EQ(NumberOf([&] { member.GetValue("Missing"); }, &message), 0x10002);
    EXPECT_EQ(message, "Property \"Missing\" does not exist in Properties::GetValue()");
    // An empty name fails like any missing one, with the name quoted as "".
    EXPECT_EQ(NumberOf([&] { member.GetValue(""); }, &message), 0x10002);
    EXPECT_EQ(message, "Property \"\" does not exist in Properties::GetValue()");
    EXPECT_EQ(NumberOf([&] { member.SetValue("Missing", "x"); }, &message), 0x10002);
    EXPECT_EQ(message, "Property \"Missing\" does not exist in Properties::SetValue()");
}

TEST(Properties, ReadOnlyAndCheckedValuesKeepTheirValue)
{
    Properties set(nullptr, "Set");
    set.AddProperty("Fixed", "1", true);
    std::string message;
    // A refused write to a read-only property leaves its value at "1".
    EXPECT_EQ(NumberOf([&] { set.SetValue("Fixed", "2"); }, &message), 0x10001);
    EXPECT_EQ(message, "Property is read only and may not be altered");
    EXPECT_EQ(set.GetValue("Fixed"), "1");

    // The check runs on each SetValue, and a rejected value keeps the old one. The last case shows
    // the check also runs on the initial value passed to AddPropertyWithCheck.
    set.AddPropertyWithCheck("Digits", "12", [](const std::string& v) {
        return v.find_first_not_of("0123456789") == std::string::npos;
    });
    EXPECT_EQ(NumberOf([&] { set.SetValue("Digits", "x"); }, &message), 0x10006);
    EXPECT_EQ(message, "Property value check failed");
    EXPECT_EQ(set.GetValue("Digits"), "12");
    EXPECT_EQ(
        NumberOf([&] { set.AddPropertyWithCheck("Bad", "x", [](const std::string&) { return false; }); }),
        0x10006);
}

TEST(Properties, DynamicPropertiesWithAndWithoutCache)
{
    Properties set(nullptr, "Set");
    std::string written;
    // The getter is empty and the flag is true. Reading before any write throws 0x10005, and after
    // SetValue the written value is returned.
    set.AddProperty(
        "Reset", Properties::Getter(), [&](const std::string& v) { written = v; }, true);
    std::string message;
    EXPECT_EQ(NumberOf([&] { set.GetValue("Reset"); }, &message), 0x10005);
    EXPECT_EQ(message, "Value of dynamic property wasn't set");
    set.SetValue("Reset", "Tarnwick");
    EXPECT_EQ(written, "Tarnwick");
    EXPECT_EQ(set.GetValue("Reset"), "Tarnwick");

    int calls = 0;
    // The flag is false, so each read calls the getter again, giving "1" then "2". Having no
    // setter, the property refuses writes with 0x10001.
    set.AddProperty(
        "Counter", [&] { return std::to_string(++calls); }, Properties::Setter(), false);
    EXPECT_EQ(set.GetValue("Counter"), "1");
    EXPECT_EQ(set.GetValue("Counter"), "2");
    EXPECT_EQ(NumberOf([&] { set.SetValue("Counter", "9"); }), 0x10001);
}

TEST(Properties, OrphanParentIsRefused)
{
    std::string message;
    EXPECT_EQ(NumberOf(
                  [&] {
                      // A set built only to be an unknown parent: its group entry is removed.
                      auto orphan = std::make_unique<Properties>(nullptr, "Orphan");
                      // The address is kept after the set is destroyed, so the child names a set
                      // no group knows, and the constructor throws 0x10003.
                      const Properties* address = orphan.get();
                      orphan.reset();
                      Properties child(address, "Child");
                  },
                  &message),
              0x10003);
    EXPECT_EQ(message, "Illegal parameter for constructor of Properties.");
}

TEST(Properties, DumpListsEveryGroupAndSkipsItsOwnValue)
{
    auto global = Properties::GlobalProperties();
    // PropertiesDump's getter calls Dump. The dump lists this property with an empty value instead
    // of its own text, and "Broken", which has no getter, prints "-".
    global->AddProperty(
        "PropertiesDump", [] { return Properties::Dump(); }, Properties::Setter(), false);
    global->AddProperty("Broken", Properties::Getter(), Properties::Setter(), false);
    {
        Properties root(nullptr, "LowLevelInterface");
        Properties device(&root, "TarnwickDevice");
        device.AddProperty("SerialNumber", "01-23", false);
        const std::string dump = global->GetValue("PropertiesDump");
        // The dump opens with an "Assosciated: (" header. Each group appears as "Subset" with its
        // set count, and each set appears with its state, a bracketed number and its values,
        // indented two spaces per level.
        EXPECT_EQ(dump.rfind("Assosciated: (", 0), 0u) << dump;
        EXPECT_NE(
            dump.find("  Subset (2)\n    LowLevelInterface: enabled (0)\n    TarnwickDevice: enabled (1)\n"
                      "      SerialNumber: 01-23\n"),
            std::string::npos)
            << dump;
        EXPECT_NE(dump.find("      PropertiesDump: \n"), std::string::npos);
        EXPECT_NE(dump.find("      Broken: -\n"), std::string::npos);
    }
    // The emptied group stays.
    EXPECT_NE(Properties::Dump().find("  Subset (0)\n"), std::string::npos);
}
