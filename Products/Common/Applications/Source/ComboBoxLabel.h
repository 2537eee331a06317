// The text part of every combo box drawn with the common look and feel: a cached-glyph label
// made by CommonLookAndFeel::createComboBoxTextBox. Message thread only.
#pragma once

#include "CachedGlyphLabel.h"

namespace Calliven::Common
{
class ComboBoxLabel : public CachedGlyphLabel
{
public:
    using CachedGlyphLabel::CachedGlyphLabel;
    ~ComboBoxLabel() override = default;
};
} // namespace Calliven::Common
