// Names for the blocks that EmbeddedResources.S includes with .incbin. Each block has a
// start and an end symbol; the assembler adds one byte after the end symbol, which is not
// part of the resource.
#include "EmbeddedResources.h"

#include <cstring>

#define PELVANA_DECLARE_RESOURCE(symbol)            \
    extern "C" const char pelvana_resource_##symbol[]; \
    extern "C" const char pelvana_resource_##symbol##_end[];

PELVANA_DECLARE_RESOURCE(RobotoRegular_ttf)
PELVANA_DECLARE_RESOURCE(NotoSansJPRegular_ttf)
PELVANA_DECLARE_RESOURCE(VellPelvana_png)
PELVANA_DECLARE_RESOURCE(VellLogo_png)
PELVANA_DECLARE_RESOURCE(Tick_png)

namespace Calliven::Common::EmbeddedResources
{
namespace
{
struct Entry
{
    const char* name;
    const char* begin;
    const char* end;
};

#define PELVANA_RESOURCE_ENTRY(symbol) \
    Entry { #symbol, pelvana_resource_##symbol, pelvana_resource_##symbol##_end }

const Entry sEntries[] = {
    PELVANA_RESOURCE_ENTRY(RobotoRegular_ttf),
    PELVANA_RESOURCE_ENTRY(NotoSansJPRegular_ttf),
    PELVANA_RESOURCE_ENTRY(VellPelvana_png),
    PELVANA_RESOURCE_ENTRY(VellLogo_png),
    PELVANA_RESOURCE_ENTRY(Tick_png),
};
} // namespace

const char* GetNamedResource(const char* name, int& sizeInBytes)
{
    sizeInBytes = 0;
    if (name == nullptr)
        return nullptr;
    for (const auto& entry : sEntries)
    {
        if (std::strcmp(entry.name, name) == 0)
        {
            sizeInBytes = static_cast<int>(entry.end - entry.begin);
            return entry.begin;
        }
    }
    return nullptr;
}

juce::Image GetNamedImage(const juce::String& name)
{
    int size = 0;
    const char* data = GetNamedResource(name.toRawUTF8(), size);
    if (data == nullptr)
        return {};
    return juce::ImageCache::getFromMemory(data, size);
}
} // namespace Calliven::Common::EmbeddedResources
