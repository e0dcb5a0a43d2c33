#include "DepartedPaths.h"

#include <algorithm>

void DepartedPaths::noteDeparture(const std::string& path)
{
    if (path.empty() || departed(path))
        return;
    if (mPaths.size() >= kMaxDepartedPaths)
        mPaths.pop_front();
    mPaths.push_back(path);
}

void DepartedPaths::noteArrival(const std::string& path)
{
    mPaths.erase(std::remove(mPaths.begin(), mPaths.end(), path), mPaths.end());
}

bool DepartedPaths::departed(const std::string& path) const
{
    return std::find(mPaths.begin(), mPaths.end(), path) != mPaths.end();
}
