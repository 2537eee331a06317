// Calliven::ModulationMatrix: the table of a modulation context's routings, one row per
// routing (and per stand-alone source selector), for remote editors.
//
// Each row names its target ("Modulation Target", an object id described by the context's
// target descriptor) and reaches the routing or selector through an ObjectAlias. Rows follow
// the routings: a parameter registers every routing it gains, and a row deletes itself when
// its routing goes. Setting a row's target is an undoable move of the routing, with its
// sources, notes and a rescaled intensity, to another parameter. Edit side only.
#pragma once

#include "Object/ServerObject.h"
#include "Object/UndoableAction.h"
#include "Parameter/ParameterBase.h"
#include "Parameter/ServerParameterDescriptor.h"

#include <cstdint>
#include <string>

namespace Calliven
{
class ModulationBase;
class ModulationContext;
class ModulationSourceSelector;

/** A parameter naming another object by id; it forwards children, database identity and
    ResolveAlias to that object (null, 0 or the null UUID once it is gone). */
class ObjectAlias : public ObjectIdParameter
{
public:
    ObjectAlias(const char* name, Object* object);
    ~ObjectAlias() override;

    /** The named object while it lives, or null. Hold CurrentObjectMap's mutex while using it. */
    Object* GetAliasedObject() const;

    boost::intrusive_ptr<Object> ResolveAlias() override;
    int GetNumChildObjects() const override;
    Object* GetMutableChildObject(int index) const override;
    using ObjectIdParameter::GetMutableChildObject;
    Poco::UUID GetDatabaseUuid() const override;
    Poco::UUID GetCopiedFromDatabaseUuid() const override;
    std::int64_t GetDatabaseRowId() const override;
    std::int64_t GetCopiedFromDatabaseRowId() const override;
};

/** The parameters a context's rows may target: modulatable objects in this context or in a
    context inside it. Values are object ids. */
class ModulationTargetParameterDescriptor : public ServerParameterDescriptor
{
public:
    ModulationTargetParameterDescriptor(const char* name, ModulationContext* context);

    ModulationContext* GetModulationContext() const { return mContext; }

    int GetMinValue() const override { return 0; }
    int GetMaxValue() const override { return 0; }
    void ClipValue(ParameterValue&) const override {}
    int GetCoarseChangeMultiplier() const override { return 1; }
    bool AllowUndo() const override { return true; }
    bool IsValidValue(const ParameterValue& value) const override;
    ParameterType GetParameterType() const override { return TypeObjectSelector; }
    ParameterValue ConvertTextToValue(const std::string&) const override { return ParameterValue(0LL); }
    /** The target's location relative to the owner of its own context; empty when gone. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    int GetMaxTextLength() const override { return 256; }
    std::string GetUnitText() const override { return {}; }
    Object* GetAssociatedRootObject() const override;
    bool IsAssociatedLeafObject(Object* object) const override;

private:
    ModulationContext* mContext;
};

class ModulationMatrix : public ServerObject, public Object::Listener
{
public:
    /** One row: the target selector; subclasses add the alias of what the row stands for. */
    class Row : public ServerObject
    {
    public:
        /** "Modulation Target": the target's id, moving the routing when the user sets it. */
        class TargetSelector : public ObjectIdParameter
        {
        public:
            TargetSelector() : ObjectIdParameter("Modulation Target") {}
            UndoableAction* CreateValueChangeAction(const ParameterValue& value) override;
        };

        Row(Object* target, ModulationContext* context, bool editable);
        ~Row() override;

        /** The routing the row stands for, or null. */
        virtual Object* GetModulationObject() { return nullptr; }
        TargetSelector& GetTargetSelector() { return mTarget; }

    protected:
        /** Deletes this row from its matrix and renames the rows after it. */
        void RemoveFromMatrix();

        TargetSelector mTarget;
    };

    /** A row reaching a routing through the alias "Modulation". */
    class RowModulation : public Row, public Object::Listener
    {
    public:
        RowModulation(ModulationBase* routing, Object* target, ModulationContext* context, bool editable);
        ~RowModulation() override;

        Object* GetModulationObject() override;
        void ObjectDeleted(Object* object) override;

    protected:
        /** Stops listening to the object with the id when it still lives. */
        void StopListeningTo(std::uint64_t id);

        ObjectAlias mAlias;
        std::uint64_t mRoutingId;
    };

    /** The row of a Modulation: follows its two selectors to keep the target descriptor. */
    class RowDynamic : public RowModulation
    {
    public:
        explicit RowDynamic(ModulationBase* routing);
        ~RowDynamic() override;

        void ObjectValueChanged(Object* object, ChangeType changeType) override;

    private:
        std::uint64_t mSourceId = 0;
        std::uint64_t mIntensityModSourceId = 0;
    };

    /** The row of a stand-alone source selector: "Modulation" holds the alias "Source". */
    class RowSource : public Row, public Object::Listener
    {
    public:
        RowSource(ModulationSourceSelector* selector, ModulationContext* context);
        ~RowSource() override;

        void ObjectDeleted(Object* object) override;

    private:
        ServerObject mHolder{"Modulation"};
        ObjectAlias mAlias;
        std::uint64_t mSelectorId;
    };

    explicit ModulationMatrix(const char* name);
    /** Deletes every row. */
    ~ModulationMatrix() override;

    /** Appends a row for the routing, named by its index. */
    void RegisterModulation(ModulationBase* routing);
    /** Appends a row for a stand-alone source selector. */
    void RegisterSourceSelector(ModulationSourceSelector* selector, ModulationContext* context);
    /** Names every row from the index on after its position. */
    void RenameRowsFrom(int index);
};

/** Moves a routing from one target to another (and back on undo), addressing both by path. */
class TargetChangeAction : public UndoableAction
{
public:
    TargetChangeAction(ModulationMatrix::Row& row, const ParameterValue& newTarget);

    bool Perform() override;
    bool Undo() override;

private:
    Context* mContext = nullptr;
    std::string mPreviousTargetPath;
    int mPreviousIndex = -1;
    ParameterValue mPreviousIntensity;
    std::string mNewTargetPath;
    int mNewIndex = -1;
};
} // namespace Calliven
