// The performance controller's physics component: settings, stored form and its two sources.
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysics.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/NameStringParameterDescriptor.h"

namespace Calliven
{
namespace
{
// Holds the controller's settings, saves and restores them, and offers the resting point as
// modulation. Both sources read the gravity point straight from the parameters on each call, so an
// edit or a recall shows up in the next value read without any update step. They differ only in
// the final scaling and their name. Store writes the component's own fields and then adds what the
// last Recall set aside, which Recall finds by storing itself once and comparing the result with
// the message.
const char* const sOutputNames[VormoPhysics::kNumOutputs] = {" X", " Y", " X Speed", " Y Speed"};
} // namespace

// --- the sources -----------------------------------------------------------------------------------

VormoPhysics::Outputs::Outputs(const char* name, VormoPhysics& physics, bool unipolar)
    : ModulationSource(name), mPhysics(physics), mUnipolar(unipolar)
{
}

// Takes no notice of the modulation data, so each voice gets the same value. Everything is worked
// out in the 0 to 1 range and converted at the end. A gravity point X of 75 gives 0.75 on the
// unipolar source and 0.75 * 2 - 1 = 0.5 on the bipolar one.
FloatVectorBase VormoPhysics::Outputs::GetValueVector(const ModulationSourceData*, int outputIndex) const
{
    // Outputs 2 and 3 pass through the branches with this middle value, which reads as 0 on the
    // bipolar source and as 0.5 on the unipolar one.
    float unipolar = 0.5f; // no speed
    if (outputIndex == 0)
        unipolar = mPhysics.GetPointX();
    else if (outputIndex == 1)
        unipolar = mPhysics.GetPointY();
    else if (!HasOutputIndex(outputIndex))
        return FloatVectorBase();
    // An output that does not exist has already returned above, so its zero is not put through
    // this scaling, which would turn it into -1 on the bipolar source.
    return FloatVectorBase(mUnipolar ? unipolar : unipolar * 2.0f - 1.0f);
}

std::string VormoPhysics::Outputs::GetModulatorName(ModulationSourceId id) const
{
    // The output index is taken out of the id and checked before it is used on the name table; an
    // index outside 0 to 3 leaves just the source's name. Output 2 of the unipolar source reads
    // "Vormo Physics Unipolar X Speed".
    const int output = GetModulationSourceOutputIndex(id);
    return GetName() + (HasOutputIndex(output) ? sOutputNames[output] : "");
}

// --- the component -----------------------------------------------------------------------------------

VormoPhysics::VormoPhysics(ServerObject* owner, const char* name)
    : StorableServerObject(name), mTrigger(owner, "Trigger", false)
{
    using namespace VormoPhysicsParamDescriptors;
    // Descriptors shared by several of the parameters below; the component only points to them and
    // does not own them.
    const ParameterDescriptor* signedPercent = &PercentParameterDescriptor::SignedInstance;
    const ParameterDescriptor* percent = &PercentParameterDescriptor::UnsignedInstance;
    const ParameterDescriptor* flag = &BoolParameterDescriptor::NonModulatableInstance;
    RegisterParameter(mName, "Name", &NameStringParameterDescriptor::Instance, ParameterValue(std::string()), Enabled);
    RegisterParameter(mTiltX, "Tilt X", signedPercent, ParameterValue(0), Enabled);
    RegisterParameter(mTiltY, "Tilt Y", signedPercent, ParameterValue(0), Enabled);
    // The default of 50 becomes 0.5 in GetPointX and GetPointY, so a new component sits in the
    // middle and its bipolar X and Y start at 0.
    RegisterParameter(mGravityPointX, "Gravity Point X", &ParamDescPosition, ParameterValue(50), Enabled);
    RegisterParameter(mGravityPointY, "Gravity Point Y", &ParamDescPosition, ParameterValue(50), Enabled);
    RegisterParameter(mInverseGravityPointStrength, "Inverse Gravity Point Strength", percent, ParameterValue(50),
                      Enabled);
    RegisterParameter(mFriction, "Friction", percent, ParameterValue(50), Enabled);
    RegisterParameter(mEdgeReflectionTop, "Edge Reflection Top", percent, ParameterValue(100), Enabled);
    RegisterParameter(mEdgeReflectionBottom, "Edge Reflection Bottom", percent, ParameterValue(100), Enabled);
    RegisterParameter(mEdgeReflectionLeft, "Edge Reflection Left", percent, ParameterValue(100), Enabled);
    RegisterParameter(mEdgeReflectionRight, "Edge Reflection Right", percent, ParameterValue(100), Enabled);
    RegisterParameter(mRemoveWalls, "Remove Walls", flag, ParameterValue(0), Enabled);
    RegisterParameter(mGravityContour, "Gravity Contour", &sParamDescContour, ParameterValue(0), Enabled);
    RegisterParameter(mFrameRate, "Frame Rate", &ParamDescFrameRate, ParameterValue(50), Enabled);
    RegisterParameter(mLaunchCannonX, "Launch Cannon X", &ParamDescPositionNonMod, ParameterValue(50), Enabled);
    RegisterParameter(mLaunchCannonY, "Launch Cannon Y", &ParamDescPositionNonMod, ParameterValue(50), Enabled);
    RegisterParameter(mLaunchCannonDirection, "Launch Cannon Direction", &ParamDescLaunchCannonDegrees,
                      ParameterValue(0), Enabled);
    RegisterParameter(mLaunchCannonGunpowder, "Launch Cannon Gunpowder", percent, ParameterValue(50), Enabled);
    RegisterParameter(mEnablePhysics, "Enable Physics", flag, ParameterValue(0), Enabled);
    RegisterParameter(mHoldPosition, "Hold Position", flag, ParameterValue(0), Enabled);
    RegisterParameter(mLagTime, "Lag Time", &ParamDescLagTime, ParameterValue(0), Enabled);
    // The trigger is a child like the parameters, but it was constructed with the owner, not this
    // component, as the place to look for its source.
    AddChildObject(&mTrigger);
}

VormoPhysics::~VormoPhysics()
{
    // The children are members, destroyed after this body but before the base class, so the list
    // is emptied while they still exist. Taking the full count means a newly registered parameter
    // needs no change here.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

const VellProtocolMessage::SoundDatabase::DataType* VormoPhysics::GetAssociatedDatabaseTypes() const
{
    // Only a pointer is returned, without a length, so the unknown type closes the list and has to
    // stay last. The array is static so that the pointer remains valid after the call.
    static const VellProtocolMessage::SoundDatabase::DataType types[] = {
        VellProtocolMessage::SoundDatabase::DATA_TYPE_VORMO_PHYSICS,
        VellProtocolMessage::SoundDatabase::DATA_TYPE_UNKNOWN};
    return types;
}

void VormoPhysics::Store(MessageType& message) const
{
    // The current settings go in first, and the kept remainder of the last recalled message is
    // added to them.
    StoreOwnFields(message);
    mKept.AddTo(message);
}

void VormoPhysics::StoreOwnFields(MessageType& message) const
{
    // Used by Store and by the trial store in Recall, so it must not add mKept. Each statement
    // fills a field of its own, so their order is free, but a field added here needs its
    // counterpart in Recall.
    message.set_name(mName.GetValueForStorage().GetString());
    // The mutable accessors create the sub-message, so these fields are present in the stored
    // message even when a setting is at its default.
    mTiltX.StoreParameter(message.mutable_tilt_x_percent());
    mTiltY.StoreParameter(message.mutable_tilt_y_percent());
    mGravityPointX.StoreParameter(message.mutable_gravity_point_x());
    mGravityPointY.StoreParameter(message.mutable_gravity_point_y());
    mInverseGravityPointStrength.StoreParameter(message.mutable_inverse_gravity_point_strength_percent());
    mFriction.StoreParameter(message.mutable_friction_percent());
    mEdgeReflectionTop.StoreParameter(message.mutable_edge_reflection_top_percent());
    mRemoveWalls.StoreParameter(message.mutable_remove_walls());
    mGravityContour.StoreParameter(message.mutable_gravity_point_contour_table());
    mEdgeReflectionBottom.StoreParameter(message.mutable_edge_reflection_bottom_percent());
    mEdgeReflectionLeft.StoreParameter(message.mutable_edge_reflection_left_percent());
    mEdgeReflectionRight.StoreParameter(message.mutable_edge_reflection_right_percent());
    mFrameRate.StoreParameter(message.mutable_frame_rate());
    mLaunchCannonX.StoreParameter(message.mutable_launch_cannon_point_x());
    mLaunchCannonY.StoreParameter(message.mutable_launch_cannon_point_y());
    mLaunchCannonDirection.StoreParameter(message.mutable_launch_cannon_direction_degrees());
    mLaunchCannonGunpowder.StoreParameter(message.mutable_launch_cannon_gunpowder_percent());
    mEnablePhysics.StoreParameter(message.mutable_enable_physics());
    StoreCopiedFromUuid(*message.mutable_copied_from_uuid());
    mHoldPosition.StoreParameter(message.mutable_hold_position());
    mTrigger.Store(*message.mutable_trigger());
    mLagTime.StoreParameter(message.mutable_lag_time_seconds());
}

void VormoPhysics::Recall(const MessageType& message)
{
    // The name is a plain string in the message and is set directly; the other settings read their
    // own sub-message. One that is absent arrives as the protobuf default instance, not as a null.
    mName.SetValue(ParameterValue(message.name()), InternalImmediate);
    mTiltX.RecallParameter(message.tilt_x_percent());
    mTiltY.RecallParameter(message.tilt_y_percent());
    mGravityPointX.RecallParameter(message.gravity_point_x());
    mGravityPointY.RecallParameter(message.gravity_point_y());
    mInverseGravityPointStrength.RecallParameter(message.inverse_gravity_point_strength_percent());
    mFriction.RecallParameter(message.friction_percent());
    mEdgeReflectionTop.RecallParameter(message.edge_reflection_top_percent());
    mRemoveWalls.RecallParameter(message.remove_walls());
    mGravityContour.RecallParameter(message.gravity_point_contour_table());
    mEdgeReflectionBottom.RecallParameter(message.edge_reflection_bottom_percent());
    mEdgeReflectionLeft.RecallParameter(message.edge_reflection_left_percent());
    mEdgeReflectionRight.RecallParameter(message.edge_reflection_right_percent());
    mFrameRate.RecallParameter(message.frame_rate());
    mLaunchCannonX.RecallParameter(message.launch_cannon_point_x());
    mLaunchCannonY.RecallParameter(message.launch_cannon_point_y());
    mLaunchCannonDirection.RecallParameter(message.launch_cannon_direction_degrees());
    mLaunchCannonGunpowder.RecallParameter(message.launch_cannon_gunpowder_percent());
    mEnablePhysics.RecallParameter(message.enable_physics());
    mHoldPosition.RecallParameter(message.hold_position());
    // The trigger reads its whole sub-message itself, mirroring its own Store.
    mTrigger.Recall(message.trigger());
    mLagTime.RecallParameter(message.lag_time_seconds());
    RecallCopiedFromUuid(message.copied_from_uuid());
    // Starts empty and is filled from the state just recalled, so it shows what this component can
    // write by itself. A field recalled after this point would go into the comparison with its old
    // value.
    MessageType written;
    StoreOwnFields(written);
    // Keeps the part of the message that the trial store did not reproduce, such as a field
    // unknown to this component, so that recalling and storing again does not lose it.
    mKept.Keep(message, written);
}
} // namespace Calliven
