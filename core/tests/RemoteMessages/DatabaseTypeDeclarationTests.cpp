// The object model names the sound database's data types through a forward declaration of the
// generated enum, so that its header does without the generated one. This unit sees both: a
// schema or header change that gives the two another underlying type, or moves the enum to
// another namespace, stops the build here instead of leaving two definitions that disagree.
#include "Database/SoundDatabase.pb.h"
#include "Object/Object.h"

#include <type_traits>
#include <utility>

namespace
{
using VellProtocolMessage::SoundDatabase::DataType;

static_assert(std::is_same_v<std::underlying_type_t<DataType>, int>,
              "the generated DataType must keep the underlying type of its forward declaration");
static_assert(std::is_same_v<decltype(std::declval<const Calliven::Object&>().GetAssociatedDatabaseTypes()),
                             const DataType*>,
              "objects list the generated DataType values");
} // namespace
