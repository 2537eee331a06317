// Parameter objects: nodes of the object tree that hold one value described by a shared
// descriptor.
//
// ParameterBase keeps the descriptor and owns the parameter's modulation routings (up to 31
// Modulation children, named by their index). ParameterBaseWithValue<T> holds the value; the
// arithmetic kinds keep it in an atomic so the sub-rate thread may read it while the edit side
// writes. Owners register their parameters with ServerObject::RegisterParameter, which names
// and initialises them and appends them as children.
#pragma once

#include "Object/DynamicSizeObjectGroup.h"
#include "Parameter/ParameterValue.h"

#include <Poco/UUID.h>

#include <atomic>
#include <string>
#include <type_traits>

namespace Calliven
{
class ParameterBase : public DynamicSizeObjectGroupBase
{
public:
    /** A parameter with the descriptor (null: the dummy descriptor). */
    ParameterBase(const char* name, const ParameterDescriptor* descriptor);
    /** Tells the listeners, deletes the modulations, then leaves the tree. */
    ~ParameterBase() override;

    /** The most routings a parameter holds. */
    static constexpr int kMaxNumModulations = 31;

    std::string GetChildStorageTypeName() const override;
    const ParameterDescriptor* GetParameterDescriptor() const override
    {
        return mParameterDescriptor.load(std::memory_order_acquire);
    }
    /** Takes the source's value at once, then its number of routings and their values. */
    void TransferParameterValuesWithModulations(const Object* source) override;
    /** 0 when the descriptor cannot modulate; else no more than the free places of 31. */
    int GetNumCreatableChildObjects(int wanted) const override;
    int GetMaxNumObjects() const override { return kMaxNumModulations; }
    /** A new routing named by the index, owned by this parameter. */
    ServerObject* ConstructChildObject(int index) override;

    /** Name, enablement, descriptor (null: the dummy descriptor) and initial value, stored
        without notification. */
    void InitializeValue(const char* name, const ParameterDescriptor* descriptor, const ParameterValue& initial,
                         ServerObject::Enablement enablement);
    /** Another descriptor: the value is clipped to it (an internal change) and every routing
        takes its new intensity descriptor. */
    void SetParameterDescriptor(const ParameterDescriptor* descriptor);

private:
    std::atomic<const ParameterDescriptor*> mParameterDescriptor;
};

namespace ParameterDetail
{
/** Arithmetic values live in atomics (read by the sub-rate thread); others as they are. */
template <typename T>
using Storage = std::conditional_t<std::is_arithmetic<T>::value, std::atomic<T>, T>;

template <typename T>
ParameterValue ToParameterValue(const T& value)
{
    if constexpr (std::is_same<T, bool>::value)
        return ParameterValue(value ? 1 : 0);
    else
        return ParameterValue(value);
}
} // namespace ParameterDetail

template <typename T>
class ParameterBaseWithValue : public ParameterBase
{
public:
    ParameterBaseWithValue(const char* name, const ParameterDescriptor* descriptor, const T& initial = T())
        : ParameterBase(name, descriptor), mValue(initial)
    {
    }

    ParameterValue GetValue() const override { return ParameterDetail::ToParameterValue(GetRawValue()); }

    /** The value without conversion. Any thread for the arithmetic kinds. */
    T GetRawValue() const
    {
        if constexpr (std::is_arithmetic<T>::value)
            return mValue.load(std::memory_order_relaxed);
        else
            return mValue;
    }

protected:
    void StoreRawValue(const T& value)
    {
        if constexpr (std::is_arithmetic<T>::value)
            mValue.store(value, std::memory_order_relaxed);
        else
            mValue = value;
    }

private:
    ParameterDetail::Storage<T> mValue;
};

/** An integer the user cannot edit (meters, counts). */
class ReadOnlyIntParameter : public ParameterBaseWithValue<int>
{
public:
    explicit ReadOnlyIntParameter(const char* name, const ParameterDescriptor* descriptor = nullptr, int initial = 0)
        : ParameterBaseWithValue<int>(name, descriptor, initial)
    {
    }
    bool IsValueEditable() const override { return false; }

protected:
    void SetParameterValueInternal(const ParameterValue& value) override { StoreRawValue(value.GetInt()); }
};

/** A flag the user cannot edit; shown as the integer 0 or 1. */
class ReadOnlyBoolParameter : public ParameterBaseWithValue<bool>
{
public:
    explicit ReadOnlyBoolParameter(const char* name, const ParameterDescriptor* descriptor = nullptr,
                                   bool initial = false)
        : ParameterBaseWithValue<bool>(name, descriptor, initial)
    {
    }
    bool IsValueEditable() const override { return false; }

protected:
    void SetParameterValueInternal(const ParameterValue& value) override
    {
        StoreRawValue(value.GetType() == ParameterValue::Int32Type && value.GetInt() != 0);
    }
};

/** The 64-bit id of another object. */
class ObjectIdParameter : public ParameterBaseWithValue<long long>
{
public:
    explicit ObjectIdParameter(const char* name, const ParameterDescriptor* descriptor = nullptr,
                               long long initial = 0)
        : ParameterBaseWithValue<long long>(name, descriptor, initial)
    {
    }

protected:
    void SetParameterValueInternal(const ParameterValue& value) override { StoreRawValue(value.GetInt64()); }
};

class UuidParameter : public ParameterBaseWithValue<Poco::UUID>
{
public:
    explicit UuidParameter(const char* name, const ParameterDescriptor* descriptor = nullptr)
        : ParameterBaseWithValue<Poco::UUID>(name, descriptor, Poco::UUID::null())
    {
    }

protected:
    void SetParameterValueInternal(const ParameterValue& value) override { StoreRawValue(value.GetUuid()); }
};

class StringParameter : public ParameterBaseWithValue<std::string>
{
public:
    /** The dummy descriptor and an empty text, ready for InitializeValue. */
    explicit StringParameter(const char* name) : ParameterBaseWithValue<std::string>(name, nullptr) {}

protected:
    void SetParameterValueInternal(const ParameterValue& value) override { StoreRawValue(value.GetString()); }
};
} // namespace Calliven
