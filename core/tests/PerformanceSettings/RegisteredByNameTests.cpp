// A program that names none of the physics or arpeggiator descriptors, so nothing here pulls
// their sources into the link: the library must still register every one of them before main.
#include "Parameter/ParameterDescriptorMap.h"
#include "Parameter/ServerParameterDescriptor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace
{
TEST(PerformanceSettingsRegistry, EveryDescriptorIsFoundByNameWithoutBeingNamed)
{
    std::map<std::string, int> registered;
    Calliven::ParameterDescriptorMap* map = Calliven::ParameterDescriptorMap::GetInstance();
    {
        std::lock_guard<std::recursive_mutex> lock(map->GetMutex());
        for (std::uint64_t id = 0; id < map->GetNextID(); ++id)
            if (const Calliven::ServerParameterDescriptor* descriptor = map->Get(id))
                ++registered[descriptor->GetName()];
    }
    const char* const names[] = {
        "Position", "Non-mod Position", "Time", "Degrees", "Gravity Contour", "Vormo Physics Lag Time",
        "Arpeggiator Type", "Arp Octave", "Arp Type", "Arp Octave Motion", "Arp Steps Per Beat", "Arp Tone Mode",
        "Arp Fixed Motion", "Arp Mode", "Arp Resolution", "Arp Length", "Arp Velocity", "Arp Velocity Non Mod",
        "Arp Flam", "Arp Step Mod", "Arp Step Pitch",
    };
    // "Position" is also the name of the vector envelope step's descriptor.
    const std::map<std::string, int> shared{{"Position", 2}};
    for (const char* name : names)
        EXPECT_EQ(registered[name], shared.count(name) != 0 ? shared.at(name) : 1) << name;
}
} // namespace
