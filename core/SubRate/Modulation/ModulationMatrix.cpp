// The modulation matrix: rows that follow the routings of a context, object aliases, the
// target descriptor, and the undoable move of a routing to another target.

#include "SubRate/Modulation/ModulationMatrix.h"

#include "Engine/Context.h"
#include "Object/LiteralNumberStrings.h"
#include "Object/ObjectMap.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/ObjectIdParameterDescriptor.h"
#include "SubRate/Modulation/Modulation.h"
#include "SubRate/Modulation/ModulationContext.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Calliven
{
namespace
{
/** Runs f(object) with the live object of the id (null when gone) under the map's mutex. */
template <typename F>
auto WithObject(std::uint64_t id, F&& f)
{
    // f runs exactly once on either path, so callers handle a missing map, an id of 0 and a
    // deleted object through the same null test.
    CurrentObjectMap* map = CurrentObjectMap::GetExistingInstance();
    if (map == nullptr)
        return f(static_cast<ServerObject*>(nullptr));
    // Held until f returns, so the object cannot leave the map while f uses it. The mutex is
    // recursive, which lets f reach code that locks the map again on the same thread.
    std::lock_guard<std::recursive_mutex> lock(map->GetMutex());
    return f(id != 0 ? map->Get(id) : nullptr);
}

std::uint64_t IdOf(const Object* object)
{
    // 0 is the id that WithObject and GetAliasedObject treat as no object, so a null object passes
    // through as an empty reference.
    return object != nullptr ? object->GetObjectID() : 0;
}
} // namespace

// --- ObjectAlias ------------------------------------------------------------------------------

ObjectAlias::ObjectAlias(const char* name, Object* object)
    : ObjectIdParameter(name, &ObjectIdParameterDescriptor::sInstance, static_cast<long long>(IdOf(object)))
{
}

ObjectAlias::~ObjectAlias()
{
    // Forget the object first, so that taking this object apart sees no forwarded children.
    StoreRawValue(0);
}

Object* ObjectAlias::GetAliasedObject() const
{
    CurrentObjectMap* map = CurrentObjectMap::GetExistingInstance();
    const auto id = static_cast<std::uint64_t>(GetRawValue());
    return map != nullptr && id != 0 ? map->Get(id) : nullptr;
}

boost::intrusive_ptr<Object> ObjectAlias::ResolveAlias()
{
    // The intrusive_ptr takes its reference while the mutex is still held, so the object stays
    // alive for the caller after the unlock.
    return WithObject(static_cast<std::uint64_t>(GetRawValue()),
                      [](ServerObject* o) { return boost::intrusive_ptr<Object>(o); });
}

int ObjectAlias::GetNumChildObjects() const
{
    return WithObject(static_cast<std::uint64_t>(GetRawValue()),
                      [](ServerObject* o) { return o != nullptr ? o->GetNumChildObjects() : 0; });
}

Object* ObjectAlias::GetMutableChildObject(int index) const
{
    return WithObject(static_cast<std::uint64_t>(GetRawValue()),
                      [index](ServerObject* o) { return o != nullptr ? o->GetMutableChildObject(index) : nullptr; });
}

Poco::UUID ObjectAlias::GetDatabaseUuid() const
{
    return WithObject(static_cast<std::uint64_t>(GetRawValue()),
                      [](ServerObject* o) { return o != nullptr ? o->GetDatabaseUuid() : Poco::UUID::null(); });
}

Poco::UUID ObjectAlias::GetCopiedFromDatabaseUuid() const
{
    return WithObject(static_cast<std::uint64_t>(GetRawValue()), [](ServerObject* o) {
        return o != nullptr ? o->GetCopiedFromDatabaseUuid() : Poco::UUID::null();
    });
}

std::int64_t ObjectAlias::GetDatabaseRowId() const
{
    return WithObject(static_cast<std::uint64_t>(GetRawValue()),
                      [](ServerObject* o) { return o != nullptr ? o->GetDatabaseRowId() : std::int64_t{0}; });
}

std::int64_t ObjectAlias::GetCopiedFromDatabaseRowId() const
{
    return WithObject(static_cast<std::uint64_t>(GetRawValue()),
                      [](ServerObject* o) { return o != nullptr ? o->GetCopiedFromDatabaseRowId() : std::int64_t{0}; });
}

// --- ModulationTargetParameterDescriptor -------------------------------------------------------

ModulationTargetParameterDescriptor::ModulationTargetParameterDescriptor(const char* name, ModulationContext* context)
    : ServerParameterDescriptor(name), mContext(context)
{
}

bool ModulationTargetParameterDescriptor::IsValidValue(const ParameterValue& value) const
{
    // The type is tested first because the value is read as an Int64 id right after.
    if (value.GetType() != ParameterValue::Int64Type)
        return false;
    return WithObject(static_cast<std::uint64_t>(value.GetInt64()), [this](ServerObject* o) {
        if (o == nullptr || !o->CanModulateValue())
            return false;
        // Walks outwards from the target's own context. With a context B whose parent is A, a
        // parameter in B is valid for A's descriptor, but a parameter in A is not valid for B's.
        for (ModulationContext* c = o->GetModulationContext(); c != nullptr; c = c->GetParentModulationContext())
            if (c == mContext)
                return true;
        return false;
    });
}

std::string ModulationTargetParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    return WithObject(static_cast<std::uint64_t>(value.GetInt64()), [](ServerObject* o) {
        if (o == nullptr)
            return std::string();
        ModulationContext* context = o->GetModulationContext();
        return o->GetHumanReadableRelativeLocation(context != nullptr ? context->GetModulationContextOwnerObject()
                                                                      : nullptr);
    });
}

Object* ModulationTargetParameterDescriptor::GetAssociatedRootObject() const
{
    return mContext != nullptr ? mContext->GetModulationContextOwnerObject() : nullptr;
}

bool ModulationTargetParameterDescriptor::IsAssociatedLeafObject(Object* object) const
{
    return object != nullptr && object->CanModulateValue();
}

// --- rows ---------------------------------------------------------------------------------------

ModulationMatrix::Row::Row(Object* target, ModulationContext* context, bool editable) : ServerObject("")
{
    RegisterParameter(mTarget, "Modulation Target", context != nullptr ? context->GetTargetDescriptor() : nullptr,
                      ParameterValue(static_cast<long long>(IdOf(target))), editable ? Enabled : Disabled);
}

ModulationMatrix::Row::~Row()
{
    // mTarget is a member of the row and not a separate allocation, so it is taken off the child
    // list here and its storage goes with the row.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void ModulationMatrix::Row::RemoveFromMatrix()
{
    auto* matrix = dynamic_cast<ModulationMatrix*>(GetParentObject());
    if (matrix == nullptr)
        return;
    // Found before the deletion, because afterwards neither the row nor its position can be asked
    // for.
    const int index = matrix->GetIndexOfChildObject(this);
    if (index < 0)
        return;
    matrix->DeleteChildObjects(index, 1, InternalImmediate); // destroys this row
    // Uses only the locals matrix and index, as this is already destroyed. After row 2 of 5 is
    // deleted, the former rows 3 and 4 stand at 2 and 3 and get those names.
    matrix->RenameRowsFrom(index);
}

ModulationMatrix::RowModulation::RowModulation(ModulationBase* routing, Object* target, ModulationContext* context,
                                               bool editable)
    : Row(target, context, editable), mAlias("Modulation", routing), mRoutingId(IdOf(routing))
{
    // The row keeps the routing's id beside the alias, so the destructor can still find the
    // routing to stop listening after the alias has been cleared.
    if (routing != nullptr)
        routing->AddListener(this);
    RegisterParameter(mAlias);
}

ModulationMatrix::RowModulation::~RowModulation()
{
    StopListeningTo(mRoutingId);
}

void ModulationMatrix::RowModulation::StopListeningTo(std::uint64_t id)
{
    // Looks the object up by id instead of keeping a pointer, so an object that is already gone,
    // or an id of 0, is simply skipped.
    WithObject(id, [this](ServerObject* o) {
        if (o != nullptr)
            o->RemoveListener(this);
        return 0;
    });
}

Object* ModulationMatrix::RowModulation::GetModulationObject()
{
    return mAlias.GetAliasedObject();
}

void ModulationMatrix::RowModulation::ObjectDeleted(Object* object)
{
    // A RowDynamic listens to its selectors as well, so the deletion of another object must not
    // remove the row. When the notification carries no object, the row counts as affected only if
    // its routing's id no longer resolves.
    const bool ours = object != nullptr ? object->GetObjectID() == mRoutingId
                                        : WithObject(mRoutingId, [](ServerObject* o) { return o == nullptr; });
    if (!ours)
        return;
    // With the value at 0 the alias forwards no children, so taking the row apart does not reach
    // into the routing.
    mAlias.SetValue(ParameterValue(0LL), InternalImmediate);
    RemoveFromMatrix(); // this row is gone afterwards
}

// A routing is a child of the parameter it modulates, so its parent is the row's target. Unlike
// RowModulation, this constructor dereferences the routing at once and needs it to be non-null.
ModulationMatrix::RowDynamic::RowDynamic(ModulationBase* routing)
    : RowModulation(routing, routing->GetParentObject(), routing->GetAvailableTargetContext(), true)
{
    mSourceId = routing->GetSourceSelector().GetObjectID();
    routing->GetSourceSelector().AddListener(this);
    // Only a Modulation is asked for a second selector. For another kind of routing
    // mIntensityModSourceId stays 0, which the destructor's StopListeningTo ignores.
    if (auto* modulation = dynamic_cast<Modulation*>(routing))
    {
        mIntensityModSourceId = modulation->GetIntensityModSourceSelector().GetObjectID();
        modulation->GetIntensityModSourceSelector().AddListener(this);
    }
}

ModulationMatrix::RowDynamic::~RowDynamic()
{
    StopListeningTo(mSourceId);
    StopListeningTo(mIntensityModSourceId);
}

void ModulationMatrix::RowDynamic::ObjectValueChanged(Object*, ChangeType)
{
    // A new source can change which context the routing may target, so the routing is asked again
    // and the row takes over that context's descriptor. If the routing is gone or names no
    // context, the present descriptor stays.
    WithObject(mRoutingId, [this](ServerObject* o) {
        if (auto* routing = dynamic_cast<ModulationBase*>(o))
            if (ModulationContext* context = routing->GetAvailableTargetContext())
                mTarget.SetParameterDescriptor(context->GetTargetDescriptor());
        return 0;
    });
}

// The selector serves as the row's target and as the aliased object, and the target is not
// editable. GetModulationObject keeps its null default here, so a TargetChangeAction built from
// such a row stays empty.
ModulationMatrix::RowSource::RowSource(ModulationSourceSelector* selector, ModulationContext* context)
    : Row(selector, context, false), mAlias("Source", selector), mSelectorId(IdOf(selector))
{
    AddChildObject(&mHolder);
    mHolder.RegisterParameter(mAlias);
    if (selector != nullptr)
        selector->AddListener(this);
}

ModulationMatrix::RowSource::~RowSource()
{
    WithObject(mSelectorId, [this](ServerObject* o) {
        if (o != nullptr)
            o->RemoveListener(this);
        return 0;
    });
    // mAlias is declared after mHolder and so is destroyed first. Emptying the holder here keeps
    // it from being left with a destroyed child.
    mHolder.RemoveChildObject(0, mHolder.GetNumChildObjects(), false);
}

void ModulationMatrix::RowSource::ObjectDeleted(Object* object)
{
    if (object == nullptr || object->GetObjectID() != mSelectorId)
        return;
    mAlias.SetValue(ParameterValue(0LL), InternalImmediate);
    RemoveFromMatrix();
}

// --- matrix -------------------------------------------------------------------------------------

ModulationMatrix::ModulationMatrix(const char* name) : ServerObject(name) {}

ModulationMatrix::~ModulationMatrix()
{
    // Rows are allocated with new when they are registered, so they are deleted here and not
    // merely removed.
    DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate);
}

void ModulationMatrix::RegisterModulation(ModulationBase* routing)
{
    auto* row = new RowDynamic(routing);
    // The count is read before the row is added, so it equals the index the row is about to get:
    // with three rows present, the new one is named for index 3, as RenameRowsFrom would name it.
    row->SetNameInternal(LiteralNumberStrings::GetIndexName(GetNumChildObjects()));
    AddChildObject(row);
}

void ModulationMatrix::RegisterSourceSelector(ModulationSourceSelector* selector, ModulationContext* context)
{
    auto* row = new RowSource(selector, context);
    row->SetNameInternal(LiteralNumberStrings::GetIndexName(GetNumChildObjects()));
    AddChildObject(row);
}

void ModulationMatrix::RenameRowsFrom(int index)
{
    const int n = GetNumChildObjects();
    // A negative index renames all rows, and an index at or past the end renames none, which is
    // the case after the last row was deleted.
    for (int i = std::max(index, 0); i < n; ++i)
        if (Object* row = GetMutableChildObject(i))
            row->SetName(LiteralNumberStrings::GetIndexName(i));
}

// --- moving a routing ---------------------------------------------------------------------------

UndoableAction* ModulationMatrix::Row::TargetSelector::CreateValueChangeAction(const ParameterValue& value)
{
    // The selector is registered as a child of its row, so the parent leads back to the row.
    // Without such a parent no action is created.
    auto* row = dynamic_cast<Row*>(GetParentObject());
    return row != nullptr ? new TargetChangeAction(*row, value) : nullptr;
}

TargetChangeAction::TargetChangeAction(ModulationMatrix::Row& row, const ParameterValue& newTarget)
    : mContext(row.GetContext())
{
    CurrentObjectMap* map = CurrentObjectMap::GetInstance();
    // Covers both lookups and the reading of the paths, since GetModulationObject returns a plain
    // pointer that is only good while the mutex is held.
    std::lock_guard<std::recursive_mutex> lock(map->GetMutex());
    ServerObject* target = map->Get(static_cast<std::uint64_t>(newTarget.GetInt64()));
    Object* routing = row.GetModulationObject();
    Object* previous = routing != nullptr ? routing->GetParentObject() : nullptr;
    if (target == nullptr || previous == nullptr)
        return; // empty paths: performing does nothing
    mPreviousTargetPath = previous->GetFullPath();
    mPreviousIndex = previous->GetIndexOfChildObject(routing);
    mNewTargetPath = target->GetFullPath();
}

namespace
{
/** v scaled from the old intensity range to the new one: by the maxima for v >= 0, else by
    the minima; a zero old bound gives 0. Clipped into the new range before it becomes an
    integer (nearest, halves to even) or, for float intensities, a float. */
ParameterValue RescaleIntensity(const ParameterValue& value, const ParameterDescriptor& from,
                                const ParameterDescriptor& to)
{
    const double v = value.GetType() == ParameterValue::FloatType ? value.GetFloat() : value.GetInt();
    const double oldBound = v >= 0 ? from.GetMaxValue() : from.GetMinValue();
    const double newBound = v >= 0 ? to.GetMaxValue() : to.GetMinValue();
    // With an old range of -50 to 100 and a new one of -20 to 12, 50 becomes 50 * 12 / 100 = 6 and
    // -25 becomes -25 * -20 / -50 = -10.
    double scaled = oldBound == 0.0 ? 0.0 : v * newBound / oldBound;
    // Catches a value that was outside its old range: 150 with maxima of 100 and 12 scales to 18
    // and is cut to 12. It also lifts the 0 from a zero old bound when the new range starts above
    // 0.
    scaled = std::clamp(scaled, static_cast<double>(to.GetMinValue()), static_cast<double>(to.GetMaxValue()));
    if (to.GetParameterType() == ParameterDescriptor::TypeNumericFloat)
        return ParameterValue(static_cast<float>(scaled));
    return ParameterValue(static_cast<int>(std::nearbyint(scaled)));
}

/** Gives the routing made at to the sources, intensity and notes of from. */
void CopyRouting(Modulation& to, Modulation& from, const ParameterValue& intensity)
{
    to.GetSourceSelector().SetValue(from.GetSourceSelector().GetValue(), Object::Internal);
    // The intensity comes in separately because a move forward passes a rescaled value and an undo
    // passes the stored original.
    to.GetIntensity().SetValue(intensity, Object::Internal);
    to.GetIntensityModSourceSelector().SetValue(from.GetIntensityModSourceSelector().GetValue(), Object::Internal);
    to.GetNotes().SetValue(from.GetNotes().GetValue(), Object::Internal);
}

/** While pauser's sub-rate processing is paused: creates one routing in into at the index
    (past the end: appended), gives it from's settings with the intensity, and deletes from
    (at fromIndex of fromParent). True when it moved. */
bool MoveRouting(ServerObject& pauser, ServerObject& into, int index, Modulation& from, ServerObject& fromParent,
                 int fromIndex, const ParameterValue& intensity)
{
    bool moved = false;
    pauser.PauseSubrateWhileRunningTask([&] {
        // The old routing is deleted only after the new one exists and has been filled, so when
        // nothing is created the old one stays in place and false is returned.
        if (into.CreateChildObjectsAt(index, 1, Object::Internal) != 1)
            return;
        const int count = into.GetNumChildObjects();
        // Finds the new child again after the insertion. An index of -1 with four children now
        // present selects the last, 3; an append at 3 is below that count and is used as it is.
        auto* routing = dynamic_cast<Modulation*>(into.GetMutableChildObject(index < 0 || index >= count ? count - 1 : index));
        if (routing == nullptr)
            return;
        CopyRouting(*routing, from, intensity);
        // fromIndex was determined before the insertion and still holds because into and
        // fromParent are different objects; both callers refuse a move within one parent. From
        // must not be used after this line.
        fromParent.DeleteChildObjects(fromIndex, 1, Object::Internal);
        moved = true;
    });
    return moved;
}
} // namespace

bool TargetChangeAction::Perform()
{
    if (mContext == nullptr || mPreviousTargetPath.empty() || mNewTargetPath.empty())
        return false;
    auto* a = dynamic_cast<ServerObject*>(mContext->GetObjectByPath(mPreviousTargetPath).get());
    auto* b = dynamic_cast<ServerObject*>(mContext->GetObjectByPath(mNewTargetPath).get());
    auto* routing = a != nullptr ? dynamic_cast<Modulation*>(a->GetMutableChildObject(mPreviousIndex)) : nullptr;
    // A move within one parameter would shift the recorded indexes; the target selector
    // never asks for one (its value would not change).
    if (b == nullptr || routing == nullptr || a == b)
        return false;
    const ModulationIntensityParameterDescriptor* newDescriptor =
        b->GetParameterDescriptor()->GetModulationIntensityDescriptor();
    // Refused before anything is changed or recorded, since without an intensity descriptor there
    // is no range to scale into.
    if (newDescriptor == nullptr)
        return false;
    // Kept unscaled for Undo, because rounding and clipping cannot be reversed: with maxima of 100
    // and 10, 25 becomes 2.5 and is rounded to 2, which would scale back to 20.
    mPreviousIntensity = routing->GetIntensity().GetValue();
    const ParameterValue scaled =
        RescaleIntensity(mPreviousIntensity, *routing->GetIntensity().GetParameterDescriptor(), *newDescriptor);
    // The child count before the move is the index of the appended routing: with children 0 to 2
    // it lands at 3. Undo looks for it there, so the children before it must not have shifted in
    // between.
    mNewIndex = b->GetNumChildObjects();
    return MoveRouting(*b, *b, mNewIndex, *routing, *a, mPreviousIndex, scaled);
}

bool TargetChangeAction::Undo()
{
    if (mContext == nullptr)
        return false;
    auto* a = dynamic_cast<ServerObject*>(mContext->GetObjectByPath(mPreviousTargetPath).get());
    auto* b = dynamic_cast<ServerObject*>(mContext->GetObjectByPath(mNewTargetPath).get());
    auto* routing = b != nullptr ? dynamic_cast<Modulation*>(b->GetMutableChildObject(mNewIndex)) : nullptr;
    if (a == nullptr || routing == nullptr || a == b)
        return false;
    // An index equal to the count still fits, as an insertion at the end. If the old index was 2
    // and only one child is left, -1 is passed and the routing is appended.
    const int index = mPreviousIndex < 0 || mPreviousIndex > a->GetNumChildObjects() ? -1 : mPreviousIndex;
    // b is still the object whose processing is paused, though the routing now goes into a. The
    // stored intensity is passed as it is, without rescaling.
    return MoveRouting(*b, *a, index, *routing, *b, mNewIndex, mPreviousIntensity);
}
} // namespace Calliven
