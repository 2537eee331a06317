// Fields an object does not interpret but writes back as it read them (deprecated fields of
// older files, fields of later versions or other writers, unknown fields).
//
// An object keeps its read message without the fields that its children or rebuilt lists
// write (KeepAllFieldsExcept), starts its store from that copy and writes its own fields over
// it, so whatever it does not write itself survives at every depth of its own fields. An
// object whose nested children write most of its message keeps instead what its own store
// leaves out (UnwrittenFields) and adds that back after each store. The entries of the lists it
// writes (steps, lanes, processes) keep their own part (UnwrittenFields::Recalling), so that it
// follows the entry wherever an edit moves it.
#pragma once

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace Calliven
{
/** Clears the fields with the given numbers; every other field and every unknown field stays
    as it is, at every depth. */
void KeepAllFieldsExcept(google::protobuf::Message& message, std::initializer_list<int> fieldNumbers);

/** Makes kept a copy of read without the fields with the given numbers (as a whole copy with
    those fields cleared, without copying them first): every other field and every unknown
    field, at every depth. */
void CopyAllFieldsExcept(const google::protobuf::Message& read, google::protobuf::Message& kept,
                         std::initializer_list<int> fieldNumbers);

/** While a read recalls the message it parsed on an arena of its own, the messages on that
    arena belong to the read, which frees them right after the recall: a recall may move the
    fields it keeps out of them instead of copying them (TakeAllFieldsExcept). Nested reads
    (one started inside a recall) each name their own arena. Edit side, per thread. */
class RecalledRead
{
public:
    explicit RecalledRead(const google::protobuf::Arena* arena);
    ~RecalledRead();
    RecalledRead(const RecalledRead&) = delete;
    RecalledRead& operator=(const RecalledRead&) = delete;
    /** Whether the message belongs to the innermost read recalling on this thread. */
    static bool Owns(const google::protobuf::Message& message);

private:
    const google::protobuf::Arena* mOuter;
};

/** As CopyAllFieldsExcept, except that the unknown fields of read's top level are moved out
    of read when it belongs to the read being recalled (RecalledRead::Owns). */
void TakeAllFieldsExcept(const google::protobuf::Message& read, google::protobuf::Message& kept,
                         std::initializer_list<int> fieldNumbers);

/** As CopyAllFieldsExcept, except that when read belongs to the read being recalled
    (RecalledRead::Owns) the unknown fields at every depth are moved out of it (those inside
    messages of a few KiB copied). For the end of a recall: whatever reads read afterwards no
    longer finds its unknown fields, so the child objects recalled from it come first. */
void TakeAllFieldsAfterRecall(const google::protobuf::Message& read, google::protobuf::Message& kept,
                              std::initializer_list<int> fieldNumbers);

/** Replaces kept with the unknown fields of the message's top level, which the message no
    longer holds: moved, never copied (also between a message on an arena and one on the heap). */
void MoveUnknownFields(google::protobuf::Message& message, google::protobuf::UnknownFieldSet& kept);

/** Adds a copy of the kept unknown fields at the end of the message's top level. */
void AddUnknownFields(const google::protobuf::UnknownFieldSet& kept, google::protobuf::Message& message);

/** For an object that keeps its read message apart from the top-level unknown fields (kept),
    recalling a message the read owns: the unknown fields are moved out of the message into
    kept, and recall(message) copies what else it keeps without them. */
template <typename Message, typename RecallFunction>
void RecallMovingUnknownFields(Message& message, google::protobuf::UnknownFieldSet& kept, RecallFunction&& recall)
{
    google::protobuf::UnknownFieldSet taken;
    MoveUnknownFields(message, taken);
    recall(static_cast<const Message&>(message));
    kept.Swap(&taken);
}

/** What an object whose nested children (lists of lanes, steps, routings) write most of its
    message keeps of the message it read: the fields its store leaves out (unknown ones
    included), at every depth. Within the lists it writes, an entry object that keeps its own
    fields (Recalling) takes its part at Keep, so the part follows the entry through moves;
    the entries of other lists (EG stages, a fixed set) keep theirs by position. Edit side
    (one object's store and recall). */
class UnwrittenFields
{
public:
    UnwrittenFields() = default;
    UnwrittenFields(const UnwrittenFields&) = delete;
    UnwrittenFields& operator=(const UnwrittenFields&) = delete;
    /** Leaves the read under way that it was recalled in (EntryRead). */
    ~UnwrittenFields();

    /** Called by a list entry's Recall with the message it recalls: clears what the entry
        kept and, inside an EntryRead, lets the keeper whose list holds the entry hand the
        entry its own part of the read message when it keeps its fields. replaced as for
        Keep (a static list, or null). Edit side. */
    void Recalling(const google::protobuf::Message& read,
                   const std::vector<const google::protobuf::FieldDescriptor*>* replaced = nullptr);

    /** The reads under way on this thread that keep fields: the recall of a keeper (a
        modulator slot, the vector envelope) or a whole read of an object from its bytes. The
        entries recalled inside it are found again by the message they recalled; one that is
        read on its own keeps its fields at the end of the read (Finish). Edit side. */
    class EntryRead
    {
    public:
        EntryRead();
        ~EntryRead();
        EntryRead(const EntryRead&) = delete;
        EntryRead& operator=(const EntryRead&) = delete;

        /** When the message is one an entry recalled inside this read: store gives what the
            entry writes (its store right after the recall), and the entry keeps its part.
            Nothing otherwise. */
        template <typename Message, typename StoreFunction>
        void Finish(const Message& read, StoreFunction&& store)
        {
            if (Find(&read) == nullptr)
                return;
            Message written;
            store(written);
            KeepFor(read, written);
        }

    private:
        friend class UnwrittenFields;
        struct Entry
        {
            const google::protobuf::Message* mRead;
            UnwrittenFields* mFields;
            const std::vector<const google::protobuf::FieldDescriptor*>* mReplaced;
        };
        const Entry* Find(const google::protobuf::Message* read);
        void KeepFor(const google::protobuf::Message& read, const google::protobuf::Message& written);
        void Remove(UnwrittenFields* fields);

        EntryRead* mOuter;
        std::vector<Entry> mEntries;
        std::size_t mSorted = 0;
    };

    /** read: the recalled message; written: the object's store right after that recall;
        replaced: fields, at any depth, of an older form that the recall took and the store
        writes in a newer one (never kept). */
    void Keep(const google::protobuf::Message& read, const google::protobuf::Message& written,
              std::initializer_list<const google::protobuf::FieldDescriptor*> replaced = {});
    /** Keep, for a copy of the read message that the object made itself and hands over
        (taken whole, not copied again); no list entry inside it recalled an object. */
    void Keep(std::unique_ptr<google::protobuf::Message> read, const google::protobuf::Message& written);
    /** Puts the kept fields into a message the object has just stored: a field the message
        lacks is added; entries of a list the object writes whose objects do not keep their
        own get their kept fields by position (an entry removed since is not brought back); a list it never writes gets its read
        entries; the entries of a list beyond those the object took when it was recalled
        (beyond the most it holds: EG stages, steps, lanes, processes, routings) follow those
        it holds now, as read, whether the list was shortened or edited since; only the next
        recall replaces them. A oneof member is added only when no other member of its oneof
        is set. */
    void AddTo(google::protobuf::Message& message) const;
    void Clear();

private:
    /** The fields an older form replaced (Keep's replaced). */
    struct Replaced
    {
        const google::protobuf::FieldDescriptor* const* mBegin;
        const google::protobuf::FieldDescriptor* const* mEnd;
        bool Holds(const google::protobuf::FieldDescriptor* field) const;
    };
    /** Reduces kept (a copy of original) to what written leaves out; an entry of a written
        list that keeps its own fields takes its part. */
    void Reduce(google::protobuf::Message& kept, const google::protobuf::Message* original,
                const google::protobuf::Message& written, Replaced replaced, Replaced own);
    static Replaced ReplacedOf(const std::vector<const google::protobuf::FieldDescriptor*>* fields);
    /** Keep, for a message already copied into kept (taken over whole). */
    void KeepTaken(std::unique_ptr<google::protobuf::Message> kept, const google::protobuf::Message* original,
                   const google::protobuf::Message& written, Replaced replaced, Replaced own);
    void Add(const google::protobuf::Message& kept, google::protobuf::Message& message) const;
    bool IsWrittenList(const google::protobuf::FieldDescriptor* field) const;
    /** How many entries of the kept list (of a message inside mKept) stand for entries the
        object holds; the rest are entries it did not take. keptCount when it took them all. */
    int HeldCount(const google::protobuf::Message& kept, const google::protobuf::FieldDescriptor* field,
                  int keptCount) const;

    std::unique_ptr<google::protobuf::Message> mKept;
    /** The lists (by field) the object's store writes. */
    std::vector<const google::protobuf::FieldDescriptor*> mWrittenLists;
    /** The kept lists holding entries the object did not take, with the count of those it
        took before them. A list with extra entries is never empty, so the messages named here
        stay in mKept until the next Keep or Clear. */
    struct HeldList
    {
        const google::protobuf::Message* mOwner;
        const google::protobuf::FieldDescriptor* mField;
        int mHeld;
    };
    std::vector<HeldList> mHeldLists;
    /** The read under way that this entry was recalled in, while it lasts. */
    EntryRead* mRead = nullptr;
};
} // namespace Calliven
