// The processor information singleton.
#include "Engine/CpuInfo.h"

#include "Threading/SingletonHolder.h"

namespace Calliven
{
namespace
{
SingletonHolder<CpuInfo> sCpuInfoHolder;
} // namespace

CpuInfo::~CpuInfo()
{
    sCpuInfoHolder.Forget(this);
}

CpuInfo* CpuInfo::GetInstance()
{
    return sCpuInfoHolder.GetOrCreate([] { return new CpuInfo(); });
}
} // namespace Calliven
