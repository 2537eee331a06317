// Calliven::ParameterTypeStorageConverter: the descriptor kind of the object model
// (ParameterDescriptor::ParameterType) to and from the Type of the ParameterDescriptor
// message, whose last three numbers differ (database UUID selector 6 <-> 8, object alias
// 7 <-> 6, object selector 8 <-> 7).
#pragma once

#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterDescriptor.pb.h"
#include "Parameter/TableMappingStorageConverter.h"

namespace Calliven
{

using ParameterTypeStorageConverter =
    TableMappingStorageConverter<VellProtocolMessage::ParameterDescriptor_Type, ParameterDescriptor::ParameterType, 9, 0>;

// Table 0, 1, 2, 3, 4, 5, 8, 6, 7; unknown stored numbers read as TypeNumericInt.
extern const ParameterTypeStorageConverter sParameterTypeStorageConverter;

} // namespace Calliven
