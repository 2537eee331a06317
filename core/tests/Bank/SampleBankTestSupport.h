// Helpers shared by the bank test programs: building a bank from a description or bytes, and
// reading every view of a bank (so that a sanitizer sees any read outside the buffer).
#pragma once

#include "Bank/PCM/SampleBankFlat.h"
#include "SampleBankWriter.h"

#include <memory>
#include <string>

namespace BankTestSupport
{
/** A buffer of the C heap holding bytes, not yet checked. */
Calliven::SampleBankFileBuffer MakeBuffer(const std::string& bytes);

/** SampleBankFlat::Create over the bytes (checked there); error receives the reason. */
std::unique_ptr<Calliven::SampleBankFlat> BuildBank(const std::string& bytes, std::string* error = nullptr,
                                                    const std::string& folder = "/nonexistent");

/** Calls every read of every view with in-range and out-of-range arguments; returns a
    checksum so nothing is optimised away. */
long long ReadEveryView(Calliven::SampleBankFlat& bank);
} // namespace BankTestSupport
