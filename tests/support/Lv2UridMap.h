#pragma once

// The URID map and unmap a small LV2 host hands every instance: each URI gets the next number from 1 on, and
// numbers stay valid (and their strings in place) for the map's lifetime.
#include <lv2/urid/urid.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace support
{
class Lv2UridMap final
{
public:
    Lv2UridMap()
    {
        map.handle = this;
        map.map = [] (LV2_URID_Map_Handle h, const char* uri)
        {
            return static_cast<Lv2UridMap*> (h)->of (uri);
        };
        unmap.handle = this;
        unmap.unmap = [] (LV2_URID_Unmap_Handle h, LV2_URID id)
        {
            return static_cast<Lv2UridMap*> (h)->uriOf (id);
        };
    }

    Lv2UridMap (const Lv2UridMap&) = delete;
    Lv2UridMap& operator= (const Lv2UridMap&) = delete;

    /** The URID of `uri`; 0 for none. */
    LV2_URID of (const char* uri) { return uri == nullptr ? 0 : of (std::string (uri)); }
    LV2_URID of (const std::string& uri)
    {
        const auto [it, added] = ids.emplace (uri, (LV2_URID) (uris.size() + 1));
        if (added)
            uris.push_back (std::make_unique<std::string> (uri));
        return it->second;
    }

    /** The URI of `id`, or null for a number never given out. */
    const char* uriOf (LV2_URID id) const { return id >= 1 && id <= uris.size() ? uris[id - 1]->c_str() : nullptr; }

    LV2_URID_Map map {};
    LV2_URID_Unmap unmap {};

private:
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<std::unique_ptr<std::string>> uris;
};
}   // namespace support
