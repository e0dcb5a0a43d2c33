#pragma once

// A set of named properties. Sets form groups (one per opened device, plus the
// global set's group); a lookup searches the set, then its group in join
// order, then the global set. The group list and every set's table are guarded
// by one process-wide lock, because event threads read them while callers
// reconnect devices.

#include "tarnwick/utilities/Property.h"

#include <boost/function.hpp>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration {

class Properties
{
public:
    using Getter = boost::function<std::string()>;
    using Setter = boost::function<void(const std::string&)>;
    using Check = boost::function<bool(const std::string&)>;

    // Without a parent the set starts a new group; with one it joins the parent's.
    Properties(const Properties* parent, const std::string& name);
    virtual ~Properties();
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;

    static std::shared_ptr<Properties> GlobalProperties();

    std::shared_ptr<BaseProperty> FindProperty(const std::string& key) const;
    bool HasProperty(const std::string& key) const;
    std::string GetValue(const std::string& key) const;
    void SetValue(const std::string& key, const std::string& value);
    void SetValue(const std::string& key, const char* value);

    void AddProperty(const std::string& key, const std::string& value, bool readOnly);
    void AddProperty(const std::string& key, Getter getter, Setter setter, bool cache);
    void AddPropertyWithCheck(const std::string& key, const std::string& value, Check check);

    // The names of the members of the set's group, in join order; none when the
    // set belongs to no group.
    static std::optional<std::list<std::string>> GetAssociatedPropertiesSet(const Properties* set);
    static std::string Dump();

    const std::string& GetName() const { return mName; }

private:
    void Store(const std::string& key, std::shared_ptr<BaseProperty> property);

    std::map<std::string, std::shared_ptr<BaseProperty>> mProperties;
    std::string mName;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration
