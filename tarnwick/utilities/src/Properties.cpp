/*
 * Keeps a process-wide registry of property sets in groups: a set made without a parent starts a
 * new group, and one made with a registered parent joins that parent's group. Lookups search the
 * set's own map, then each member of its group in order, then the global set, which is the first
 * member of the first group. One recursive mutex guards the registry and every set's map, while
 * values themselves are read and written after it is released. Destroying the global set only
 * raises a flag, after which other destructors leave the registry alone.
 */
#include "tarnwick/utilities/Properties.h"

#include <boost/format.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration {

namespace {

using Group = std::list<const Properties*>;

struct Registry
{
    boost::recursive_mutex mutex;
    std::list<Group> smAssociatedProperties;
    // Once raised, destructors skip the registry and lookups skip the global fallback.
    bool smGlobalPropertiesDeleted = false;
};

// Never destroyed: sets may be destroyed during static destruction.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// Linear search returning the first group that holds the set, or null when it is in none.
Group* FindGroup(Registry& registry, const Properties* set)
{
    for (auto& group : registry.smAssociatedProperties)
        if (std::find(group.begin(), group.end(), set) != group.end())
            return &group;
    return nullptr;
}

// The global set exists from library load; its group is the first one.
const bool kGlobalSetCreated = static_cast<bool>(Properties::GlobalProperties());

} // namespace

Properties::Properties(const Properties* parent, const std::string& name) : mName(name)
{
    Registry& registry = TheRegistry();
    boost::unique_lock<boost::recursive_mutex> lock(registry.mutex);
    if (parent == nullptr) {
        registry.smAssociatedProperties.push_back(Group{this});
        return;
    }
    // A parent that was never registered, or that was removed by its destructor, throws 0x10003
    // before this set is added anywhere.
    Group* group = FindGroup(registry, parent);
    if (group == nullptr)
        TW_THROW(0x10003, "Illegal parameter for constructor of Properties.");
    group->push_back(this);
}

Properties::~Properties()
{
    Registry& registry = TheRegistry();
    boost::unique_lock<boost::recursive_mutex> lock(registry.mutex);
    // The global set is recognized by both its name and its place at the front of the first group;
    // another set with the same name elsewhere is removed normally.
    if (mName == "smGlobalProperties" && !registry.smAssociatedProperties.empty() &&
        registry.smAssociatedProperties.front().front() == this) {
        registry.smGlobalPropertiesDeleted = true;
        return;
    }
    if (registry.smGlobalPropertiesDeleted)
        return;
    if (Group* group = FindGroup(registry, this))
        group->remove(this); // groups stay, even when emptied
}

std::shared_ptr<Properties> Properties::GlobalProperties()
{
    static std::shared_ptr<Properties> global(new Properties(nullptr, "smGlobalProperties"));
    return global;
}

std::shared_ptr<BaseProperty> Properties::FindProperty(const std::string& key) const
{
    Registry& registry = TheRegistry();
    boost::unique_lock<boost::recursive_mutex> lock(registry.mutex);
    // A key in the set's own map wins over the same key in other group members or the global set.
    if (auto own = mProperties.find(key); own != mProperties.end())
        return own->second;
    const Group* group = FindGroup(registry, this);
    if (group == nullptr)
        TW_THROW(0x10003, "Strange things happens. This should never ever be the case");
    // Group members are searched in creation order, with the set itself included again; the first
    // match wins.
    for (const Properties* member : *group)
        if (auto found = member->mProperties.find(key); found != member->mProperties.end())
            return found->second;
    if (!registry.smGlobalPropertiesDeleted) {
        const Properties* global = registry.smAssociatedProperties.front().empty()
                                       ? nullptr
                                       : registry.smAssociatedProperties.front().front();
        // The name check stops the fallback when the first group's front is not the global set.
        if (global != nullptr && global->mName == "smGlobalProperties")
            if (auto found = global->mProperties.find(key); found != global->mProperties.end())
                return found->second;
    }
    return nullptr;
}

bool Properties::HasProperty(const std::string& key) const
{
    return FindProperty(key) != nullptr;
}

std::string Properties::GetValue(const std::string& key) const
{
    // An empty key is reported as a missing property (0x10002) without a lookup. The value is read
    // after FindProperty has released the lock, and the returned shared_ptr keeps the property
    // alive even if Store replaces it in the meantime.
    std::shared_ptr<BaseProperty> property = key.empty() ? nullptr : FindProperty(key);
    if (!property)
        TW_THROW(
            0x10002,
            boost::str(boost::format("Property \"%1%\" does not exist in Properties::GetValue()") % key));
    return property->GetValue();
}

void Properties::SetValue(const std::string& key, const std::string& value)
{
    std::shared_ptr<BaseProperty> property = key.empty() ? nullptr : FindProperty(key);
    if (!property)
        TW_THROW(
            0x10002,
            boost::str(boost::format("Property \"%1%\" does not exist in Properties::SetValue()") % key));
    property->SetValue(value);
}

void Properties::SetValue(const std::string& key, const char* value)
{
    SetValue(key, std::string(value ? value : ""));
}

void Properties::Store(const std::string& key, std::shared_ptr<BaseProperty> property)
{
    Registry& registry = TheRegistry();
    boost::unique_lock<boost::recursive_mutex> lock(registry.mutex);
    // An existing key is replaced, and copies already handed out keep the old property.
    mProperties[key] = std::move(property);
}

void Properties::AddProperty(const std::string& key, const std::string& value, bool readOnly)
{
    Store(key, std::make_shared<Property<std::string>>(value, readOnly));
}

void Properties::AddProperty(const std::string& key, Getter getter, Setter setter, bool cache)
{
    Store(key, std::make_shared<DynamicProperty<std::string>>(std::move(getter), std::move(setter), cache));
}

void Properties::AddPropertyWithCheck(const std::string& key, const std::string& value, Check check)
{
    Store(key, std::make_shared<Property<std::string>>(value, false, std::move(check)));
}

std::optional<std::list<std::string>> Properties::GetAssociatedPropertiesSet(const Properties* set)
{
    Registry& registry = TheRegistry();
    boost::unique_lock<boost::recursive_mutex> lock(registry.mutex);
    const Group* group = FindGroup(registry, set);
    // Returns nullopt for a set in no group; otherwise the names of its group's members in order,
    // duplicates kept.
    if (group == nullptr)
        return std::nullopt;
    std::list<std::string> names;
    for (const Properties* member : *group)
        names.push_back(member->mName);
    return names;
}

std::string Properties::Dump()
{
    // The structure is copied under the lock; values are read outside it, since
    // computed values may call into the device layer.
    struct Member
    {
        std::string name;
        std::vector<std::pair<std::string, std::shared_ptr<BaseProperty>>> properties;
    };
    std::vector<std::vector<Member>> groups;
    {
        Registry& registry = TheRegistry();
        boost::unique_lock<boost::recursive_mutex> lock(registry.mutex);
        for (const auto& group : registry.smAssociatedProperties) {
            std::vector<Member> members;
            for (const Properties* set : group)
                members.push_back({set->mName, {set->mProperties.begin(), set->mProperties.end()}});
            groups.push_back(std::move(members));
        }
    }
    std::ostringstream text;
    // With only an empty global set registered, the result has three lines: "Assosciated: (1)", "
    // Subset (1)" and "    smGlobalProperties: enabled (0)".
    text << "Assosciated: (" << groups.size() << ")\n";
    for (const auto& group : groups) {
        text << "  Subset (" << group.size() << ")\n";
        for (const auto& member : group) {
            text << "    " << member.name << ": enabled (" << member.properties.size() << ")\n";
            for (const auto& [key, property] : member.properties) {
                text << "      " << key << ": ";
                // A key named PropertiesDump is listed without its value, and a value that throws
                // prints as "-".
                if (key != "PropertiesDump") {
                    try {
                        text << property->GetValue();
                    } catch (...) {
                        text << "-";
                    }
                }
                text << "\n";
            }
        }
    }
    return text.str();
}

} // namespace Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration
