#include "eth/graphql/graphql.hpp"

namespace eth::graphql {

// Defined here rather than in the header, where ValueObject's element type is not yet complete.
ValueNode::ValueNode() = default;
ValueNode::ValueNode(const ValueNode&) = default;
ValueNode::ValueNode(ValueNode&&) noexcept = default;
ValueNode& ValueNode::operator=(const ValueNode&) = default;
ValueNode& ValueNode::operator=(ValueNode&&) noexcept = default;
ValueNode::~ValueNode() = default;

}  // namespace eth::graphql
