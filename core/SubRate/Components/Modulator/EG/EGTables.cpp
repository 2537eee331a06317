// The envelope's constant tables: the eleven stage curves and the overshoot amounts.
#include "SubRate/Components/Modulator/EG/EGBase.h"

#include <cmath>

namespace Calliven
{
namespace
{
struct EGTables
{
    float mCurves[EGBase::kNumCurves][EGBase::kCurveTableSize];
    float mOvershoot[EGBase::kOvershootTableSize];

    EGTables()
    {
        for (int c = 0; c < EGBase::kNumCurves; ++c)
        {
            // Curve 0 bends least: an approach aimed twice the distance beyond the target.
            const double a = c == 0 ? std::log2(1.5) : static_cast<double>(c);
            const double norm = 1.0 - std::exp2(-a);
            mCurves[c][0] = 0.0f;
            for (int i = 1; i < 1024; ++i)
                mCurves[c][i] = static_cast<float>((1.0 - std::exp2(-a * i / 1024.0)) / norm);
            // The guard entry makes the interpolation of the last interval end exactly at 1.
            mCurves[c][1024] = 1.0f;
            mCurves[c][1025] = 1.0f;
        }
        mOvershoot[0] = 40.0f;
        for (int k = 1; k < 100; ++k)
            mOvershoot[k] = static_cast<float>(1.0 / (std::exp2(k / 10.0) - 1.0));
        mOvershoot[100] = 0.0f;
        mOvershoot[101] = 0.0f;
    }
};

const EGTables& GetTables()
{
    static const EGTables tables;
    return tables;
}
} // namespace

const float (&EGBase::CurveTable)[EGBase::kNumCurves][EGBase::kCurveTableSize] = GetTables().mCurves;
const float (&EGBase::OvershootAmountTable)[EGBase::kOvershootTableSize] = GetTables().mOvershoot;
} // namespace Calliven
