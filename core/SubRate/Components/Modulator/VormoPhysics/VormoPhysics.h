// Calliven::VormoPhysics: the performance controller's physics component, as far as the
// system needs it. It holds the controller's settings (tilt, gravity point with its strength
// and contour, friction, edge reflections, walls, frame rate, launch cannon, enable, hold,
// trigger and lag), stores them as VellProtocolMessage::VormoPhysics (the performance's field
// vormo_physics) and is a sound-database object of data type 18.
//
// Its outputs are two modulation sources of four outputs each: the bipolar one (stored type
// 314) and the unipolar one (315), found through the performance's modulation context.
// Outputs 0 and 1 give the controller point's X and Y, outputs 2 and 3 its speed in X and Y.
// No simulation moves the point: it rests at the gravity point, with no speed. The bipolar
// outputs span -1..1 (a position of 0.5 reads 0), the unipolar ones 0..1.
//
// Threads: construction, edits and storage on the edit thread; the sources' values are read on
// the sub-rate thread without lock or allocation.
#pragma once

#include "Database/DatabaseObject.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/KeptFields.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/ModulatorTrigger.h"
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysicsParamDescriptors.h"
#include "SubRate/Modulation/ModulationSource.h"

#include <string>

namespace Calliven
{
class VormoPhysics : public StorableServerObject<VellProtocolMessage::VormoPhysics, DatabaseObject<ServerObject>>
{
public:
    using MessageType = VellProtocolMessage::VormoPhysics;
    static constexpr int kNumOutputs = 4;

    /** One of the two sources over the controller's outputs. */
    class Outputs : public ModulationSource
    {
    public:
        Outputs(const char* name, VormoPhysics& physics, bool unipolar);

        /** The output's value in every lane; zero for an output it does not have. Sub-rate
            thread, no lock, no allocation. */
        FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
        bool HasOutputIndex(int outputIndex) const override { return outputIndex >= 0 && outputIndex < kNumOutputs; }
        /** The source's name followed by the output's (" X", " Y", " X Speed", " Y Speed"). */
        std::string GetModulatorName(ModulationSourceId id) const override;
        ServerObject* GetObject() override { return &mPhysics; }

    private:
        VormoPhysics& mPhysics;
        const bool mUnipolar;
    };

    /** owner: the object whose modulation context the trigger's source selector chooses in
        (the performance's modulation scope). Settings at their defaults. Edit side. */
    explicit VormoPhysics(ServerObject* owner, const char* name = "Vormo Physics");
    ~VormoPhysics() override;

    int GetDatabaseType() const { return VellProtocolMessage::SoundDatabase::DATA_TYPE_VORMO_PHYSICS; }
    const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const override;

    void Store(MessageType& message) const override;
    void Recall(const MessageType& message) override;

    /** The point's position on each axis, 0..1. Any thread. */
    float GetPointX() const { return mGravityPointX.GetRawValue() / 100.0f; }
    float GetPointY() const { return mGravityPointY.GetRawValue() / 100.0f; }

    Outputs& GetBipolarOutputs() { return mBipolarOutputs; }
    Outputs& GetUnipolarOutputs() { return mUnipolarOutputs; }
    ModulatorTrigger& GetTrigger() { return mTrigger; }

    StringParameter mName{"Name"};
    IntParameter mTiltX{"Tilt X"};
    IntParameter mTiltY{"Tilt Y"};
    IntParameter mGravityPointX{"Gravity Point X"};
    IntParameter mGravityPointY{"Gravity Point Y"};
    IntParameter mInverseGravityPointStrength{"Inverse Gravity Point Strength"};
    IntParameter mFriction{"Friction"};
    IntParameter mEdgeReflectionTop{"Edge Reflection Top"};
    IntParameter mEdgeReflectionBottom{"Edge Reflection Bottom"};
    IntParameter mEdgeReflectionLeft{"Edge Reflection Left"};
    IntParameter mEdgeReflectionRight{"Edge Reflection Right"};
    BoolParameter mRemoveWalls{"Remove Walls"};
    IntParameter mGravityContour{"Gravity Contour"};
    IntParameter mFrameRate{"Frame Rate"};
    IntParameter mLaunchCannonX{"Launch Cannon X"};
    IntParameter mLaunchCannonY{"Launch Cannon Y"};
    IntParameter mLaunchCannonDirection{"Launch Cannon Direction"};
    IntParameter mLaunchCannonGunpowder{"Launch Cannon Gunpowder"};
    BoolParameter mEnablePhysics{"Enable Physics"};
    BoolParameter mHoldPosition{"Hold Position"};
    IntParameter mLagTime{"Lag Time"};

private:
    ModulatorTrigger mTrigger;
    /** The component's own fields (no store over the kept message). */
    void StoreOwnFields(MessageType& message) const;

    /** What the component's store leaves out of the message last recalled (unknown fields,
        routings of parameters that cannot be modulated, at every depth): each store puts it
        back. Edit side. */
    UnwrittenFields mKept;
    Outputs mBipolarOutputs{"Vormo Physics", *this, false};
    Outputs mUnipolarOutputs{"Vormo Physics Unipolar", *this, true};
};
} // namespace Calliven
