// Calliven::LinkedList and Calliven::ListLink: an intrusive doubly linked list.
//
// The object carries its link, so linking, unlinking and sorted insertion never allocate;
// a link belongs to at most one list at a time and knows which. Not locked: the owner of the
// list serialises access (the synthesis-thread lists: the real-time allocation mutex).
#pragma once

#include <functional>

namespace Calliven
{
template <typename Link, typename T>
class LinkedList;

template <typename T>
class ListLink
{
public:
    explicit ListLink(T* object) : mObject(object) {}
    ListLink(const ListLink&) = delete;
    ListLink& operator=(const ListLink&) = delete;
    /** A link that is still on a list leaves it first. */
    ~ListLink()
    {
        if (mList != nullptr)
            mList->Remove(*this);
    }

    T* GetObject() const { return mObject; }
    ListLink* GetNext() const { return mNext; }
    ListLink* GetPrevious() const { return mPrevious; }
    LinkedList<ListLink, T>* GetList() const { return mList; }
    bool IsLinked() const { return mList != nullptr; }

private:
    friend class LinkedList<ListLink, T>;

    ListLink* mNext = nullptr;
    ListLink* mPrevious = nullptr;
    T* mObject;
    LinkedList<ListLink, T>* mList = nullptr;
};

template <typename Link, typename T>
class LinkedList
{
public:
    LinkedList() = default;
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;
    /** The links still on the list are cleared (they stay with their objects). */
    ~LinkedList()
    {
        while (mHead != nullptr)
            Remove(*mHead);
    }

    Link* GetHead() const { return mHead; }
    Link* GetTail() const { return mTail; }
    int GetCount() const { return mCount; }
    bool IsEmpty() const { return mHead == nullptr; }

    /** Appends the link at the tail (taking it off any list it was on first). */
    void Append(Link& link) { InsertBefore(link, nullptr); }
    /** Puts the link at the head (taking it off any list it was on first). */
    void Prepend(Link& link)
    {
        if (link.mList != nullptr)
            link.mList->Remove(link);
        InsertBefore(link, mHead);
    }

    /** Inserts the link before the first element whose key is not below the link's own
        key (so before equal keys), else at the tail. key is called with a const T&. */
    template <typename Key>
    void InsertSorted(Link& link, Key key)
    {
        const auto k = std::invoke(key, *link.GetObject());
        if (link.mList != nullptr)
            link.mList->Remove(link);
        Link* position = mHead;
        while (position != nullptr && std::invoke(key, *position->GetObject()) < k)
            position = position->mNext;
        InsertBefore(link, position);
    }

    /** Takes the link off this list; a link on another list or on none is left alone.
        Returns whether it was removed. */
    bool Remove(Link& link)
    {
        if (link.mList != this)
            return false;
        if (link.mPrevious != nullptr)
            link.mPrevious->mNext = link.mNext;
        else
            mHead = link.mNext;
        if (link.mNext != nullptr)
            link.mNext->mPrevious = link.mPrevious;
        else
            mTail = link.mPrevious;
        link.mNext = nullptr;
        link.mPrevious = nullptr;
        link.mList = nullptr;
        --mCount;
        return true;
    }

private:
    /** Links the link before position (null: at the tail). */
    void InsertBefore(Link& link, Link* position)
    {
        if (link.mList != nullptr)
            link.mList->Remove(link);
        link.mList = this;
        link.mNext = position;
        link.mPrevious = position != nullptr ? position->mPrevious : mTail;
        if (link.mPrevious != nullptr)
            link.mPrevious->mNext = &link;
        else
            mHead = &link;
        if (position != nullptr)
            position->mPrevious = &link;
        else
            mTail = &link;
        ++mCount;
    }

    Link* mHead = nullptr;
    Link* mTail = nullptr;
    int mCount = 0;
};
} // namespace Calliven
