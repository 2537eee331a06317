// Calliven::Clipboard: holds the object data a user copied.
//
// The application context creates one clipboard, possibly without a remote client; it
// holds at most one item, which replaces any earlier one. An item carries three texts, a
// list of texts and the copied values, each with its modulation routings.
#pragma once

#include "Parameter/ParameterValue.h"

#include <memory>
#include <string>
#include <vector>

namespace Calliven
{
class RVXClient;

class Clipboard
{
public:
    /** One modulation routing of a copied value. */
    struct ParameterModulation
    {
        ParameterValue mSource;
        ParameterValue mIntensity;
        ParameterValue mIntensityModulationSource;
    };

    /** A copied value with its modulation routings. */
    struct CopiedValue
    {
        ParameterValue mValue;
        std::vector<ParameterModulation> mModulations;
    };

    /** What was copied; owns everything in it. */
    struct Item
    {
        std::string mTypeName; ///< storage type of what was copied
        std::string mName;     ///< the copied object's name
        std::string mData;     ///< the copied object's stored message
        std::vector<std::string> mNames;
        std::vector<CopiedValue> mValues;
    };

    /** A clipboard serving the client (null: no client) and holding nothing. */
    explicit Clipboard(RVXClient* client);
    /** Deletes the current item, if any. */
    virtual ~Clipboard();

    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    RVXClient* GetClient() const { return mClient; }
    /** The current item, or null when the clipboard is empty. */
    const Item* GetItem() const { return mItem.get(); }
    bool HasItem() const { return mItem != nullptr; }
    /** Replaces the current item (null empties the clipboard). */
    void SetItem(std::unique_ptr<Item> item) { mItem = std::move(item); }

private:
    RVXClient* mClient;
    std::unique_ptr<Item> mItem;
};
} // namespace Calliven
