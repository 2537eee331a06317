// Calliven::LinkedListGroup: N intrusive lists of T chosen by a key 0..N-1, of which an element
// is in at most one at a time. The element carries one ListLink per group it can be in; the
// group reaches it through an accessor (a member function of T). Filing, moving and removing
// are constant time and never allocate. Not locked: the owner serialises access.
#pragma once

#include "Engine/LinkedList.h"

#include <functional>

namespace Calliven
{
template <typename T, int N, typename Key>
class LinkedListGroup
{
    static_assert(N > 0, "a list group needs at least one list");

public:
    using Link = ListLink<T>;
    using List = LinkedList<Link, T>;
    using Accessor = Link& (T::*)();

    explicit LinkedListGroup(Accessor accessor) : mAccessor(accessor) {}
    LinkedListGroup(const LinkedListGroup&) = delete;
    LinkedListGroup& operator=(const LinkedListGroup&) = delete;

    static constexpr int GetNumLists() { return N; }

    /** Takes the element off whatever list its link is on, then appends it to list[key]. A key
        outside 0..N-1 only takes it off. */
    void PushTail(T* element, Key key)
    {
        Link& link = (element->*mAccessor)();
        if (link.GetList() != nullptr)
            link.GetList()->Remove(link);
        const int index = static_cast<int>(key);
        if (index >= 0 && index < N)
            mLists[index].Append(link);
    }

    /** Takes the element off a list of this group (a link on another list is left alone). */
    void Remove(T* element)
    {
        Link& link = (element->*mAccessor)();
        if (Holds(link))
            link.GetList()->Remove(link);
    }

    /** The key of the list that holds the element, or -1. */
    int GetKeyOf(T* element) const
    {
        const Link& link = (element->*mAccessor)();
        for (int i = 0; i < N; ++i)
            if (link.GetList() == &mLists[i])
                return i;
        return -1;
    }

    List& GetList(Key key) { return mLists[static_cast<int>(key)]; }
    const List& GetList(Key key) const { return mLists[static_cast<int>(key)]; }

private:
    bool Holds(const Link& link) const
    {
        const List* list = link.GetList();
        return list != nullptr && !std::less<const List*>()(list, &mLists[0]) &&
               std::less<const List*>()(list, &mLists[0] + N);
    }

    Accessor mAccessor;
    List mLists[N];
};
} // namespace Calliven
