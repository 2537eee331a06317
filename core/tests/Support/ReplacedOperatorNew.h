// The replaceable operator new and delete of a test program, over malloc, with one hook for the
// program's own purpose (counting allocations, failing them on some thread). A program that
// links ReplacedOperatorNew.cpp defines BeforeAllocation once.
#pragma once

namespace Calliven
{
namespace Testing
{
// Called before every allocation through operator new, any form, on the allocating thread; it
// must not allocate. False fails the allocation: std::bad_alloc, or null from the nothrow forms.
bool BeforeAllocation();
} // namespace Testing
} // namespace Calliven
