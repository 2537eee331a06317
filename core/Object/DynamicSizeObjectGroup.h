// Groups whose children are created and deleted at run time, named by their index.
//
// DynamicSizeObjectGroupBase creates children through ConstructChildObject up to an
// optional maximum and renames children whose index changed ("0" to "2999", ">2999"
// beyond), so that names always equal positions. DynamicSizeObjectGroup<T, N> fixes the
// child class and the maximum and deletes its children when destroyed.
#pragma once

#include "Object/LiteralNumberStrings.h"
#include "Object/ServerObject.h"

#include <string>
#include <type_traits>

namespace Calliven
{
class DynamicSizeObjectGroupBase : public ServerObject
{
public:
    explicit DynamicSizeObjectGroupBase(const char* name) : ServerObject(name) {}

    /** How many of the requested children can be created: all without a maximum (below
        1), else no more than the free places. */
    virtual int GetNumCreatableChildObjects(int requested) const;
    /** The maximum number of children; 0 means no limit. */
    virtual int GetMaxNumObjects() const { return 0; }
    /** Builds a new child for the index, named with the index name. */
    virtual ServerObject* ConstructChildObject(int index) = 0;

    bool HasDynamicChildren() const override { return true; }
    bool CanCreateChild() const override { return GetNumCreatableChildObjects(1) > 0; }
    /** Constructs as many children as can be created and inserts them at the index;
        returns how many. */
    int DoCreateChildObjects(int index, int count) override;
    /** Takes the source's number of children, then the values of the same-named children. */
    void TransferParameterValuesWithModulations(const Object* source) override;

protected:
    void HandleChildAdded(int index, int count) override;
    void HandleChildRemoved(int index, int count) override;
    void HandleChildRearranged(const std::vector<int>& order) override;

    /** Names the children from the index to the end after their positions. */
    void RenameChildrenFrom(int index);
};

namespace Detail
{
template <typename T, typename = void>
struct ChildStorageTypeName
{
    static std::string Get() { return {}; }
};

/** Classes stored as one message expose it as MessageType; the storage type name is the
    message's simple name. */
template <typename T>
struct ChildStorageTypeName<T, std::void_t<typename T::MessageType>>
{
    static std::string Get() { return T::MessageType::descriptor()->name(); }
};
} // namespace Detail

template <typename T, int N>
class DynamicSizeObjectGroup : public DynamicSizeObjectGroupBase
{
public:
    explicit DynamicSizeObjectGroup(const char* name) : DynamicSizeObjectGroupBase(name) {}

    /** The group owns the children it created: deletes them all, then detaches. */
    ~DynamicSizeObjectGroup() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }

    std::string GetChildStorageTypeName() const override { return Detail::ChildStorageTypeName<T>::Get(); }
    int GetMaxNumObjects() const override { return N; }
    ServerObject* ConstructChildObject(int index) override { return new T(LiteralNumberStrings::GetIndexName(index)); }
};
} // namespace Calliven
