#include "DepartedPaths.h"

#include <algorithm>

void DepartedPaths::noteDeparture(const std::string& path)
{
    if (path.empty() || remembers(path))
        return;
    if (mPaths.size() >= kMaxDepartedPaths)
        mPaths.pop_front();
    mPaths.push_back(path);
}

void DepartedPaths::noteArrival(const std::string& path)
{
    mPaths.erase(std::remove(mPaths.begin(), mPaths.end(), path), mPaths.end());
}

bool DepartedPaths::departed(const std::string& path)
{
    if (!remembers(path))
        return false;
    // The bus tells its watchers of an arrival on their own time: a command sent as the unit
    // came back may be here before its arrival is.
    if (mOnTheBus && mOnTheBus(path)) {
        noteArrival(path);
        return false;
    }
    return true;
}

bool DepartedPaths::remembers(const std::string& path) const
{
    return std::find(mPaths.begin(), mPaths.end(), path) != mPaths.end();
}
