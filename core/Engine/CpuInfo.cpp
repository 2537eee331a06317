// The processor information singleton.
#include "Engine/CpuInfo.h"

#include "Threading/SingletonHolder.h"

namespace Calliven
{
namespace
{
SingletonHolder<CpuInfo> sHolder;
} // namespace

CpuInfo::~CpuInfo()
{
    sHolder.Forget(this);
}

CpuInfo* CpuInfo::GetInstance()
{
    return sHolder.GetOrCreate([] { return new CpuInfo(); });
}
} // namespace Calliven
