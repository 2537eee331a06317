// Builds a message for a table of golden rows: a fresh T filled by a lambda, held as its base
// class so rows of different message types share one table.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>

namespace CoreTestSupport
{
template <typename T>
std::shared_ptr<google::protobuf::Message> Make(const std::function<void(T&)>& fill)
{
    auto message = std::make_shared<T>();
    fill(*message);
    return message;
}
} // namespace CoreTestSupport
