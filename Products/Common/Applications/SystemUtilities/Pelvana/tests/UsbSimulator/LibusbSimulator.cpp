// The libusb functions the restore calls, over the simulator's scripted devices. Each device
// walks the boot-ROM protocol as a state machine; anything a real boot ROM would not accept is
// written to the record's protocol errors and answered with LIBUSB_ERROR_PIPE.
#include "LibusbSimulator.h"

#include <libusb.h>

#include <cstdarg>
#include <cstring>
#include <memory>

using Calliven::Testing::LibusbSimulator;
using Calliven::Testing::SimulatedAnswer;
using Calliven::Testing::SimulatedDevice;

// Implements the libusb entry points over an in-memory list of scripted devices, with no hardware
// involved. A control transfer announces a length, bulk transfers then fill the device's buffer,
// and FinishBulk moves the device to its next phase once exactly that length has arrived. Closing
// a ROM that has completed its exchange replaces it with a new first-stage device, which a caller
// finds by listing again. Devices, settings and the record live in one shared simulator guarded by
// a recursive mutex, which lets helpers reach that state while an entry point holds the lock.
struct libusb_context
{
    int mUnused = 0;
};

// Embedded in its Device rather than allocated for each list, so the pointer stays valid after a
// list is freed, until Reset deletes the Device.
struct libusb_device
{
    LibusbSimulator::Device* mOwner;
};

// Created by a successful libusb_open and deleted by libusb_close. An interface of -1 means
// nothing is claimed, and both transfer functions refuse to work in that state.
struct libusb_device_handle
{
    LibusbSimulator::Device* mDevice;
    int mClaimedInterface = -1;
};

namespace Calliven::Testing
{
struct LibusbSimulator::Device
{
    // The ROM phases run once, in this order. The server phases loop from ServerExpectRead through
    // the answer and back, until an empty name or an unanswerable command leads to ServerDone.
    // Protocol errors print the numeric value, so ServerExpectRead appears as 6.
    enum class Phase
    {
        RomExpectMessage,
        RomMessageBulk,
        RomExpectCode,
        RomCodeBulk,
        RomExpectStatus,
        RomDone,
        ServerExpectRead,
        ServerExpectAnswer,
        ServerAnswerBulk,
        ServerDone
    };

    explicit Device(const SimulatedDevice& recipe, std::shared_ptr<int64_t> bulkBytes)
        : mSpec(recipe), mBulkBytes(std::move(bulkBytes))
    {
        mPhase = IsRom() ? Phase::RomExpectMessage : Phase::ServerExpectRead;
    }

    bool IsRom() const { return mSpec.mSerialIndex == 0 || mSpec.mSerialIndex == 3; }
    int GetInterface() const { return mSpec.mInterfaces == 1 ? 0 : 1; }
    unsigned char GetOutEndpoint() const { return mSpec.mInterfaces == 1 ? 0x01 : 0x03; }

    SimulatedDevice mSpec;
    // Points back at the enclosing Device, so a Device must not be copied or moved: the copy's
    // mUsb would still name the original. The simulator therefore keeps Devices by pointer.
    libusb_device mUsb{this};
    std::shared_ptr<int64_t> mBulkBytes; // shared by a module's ROM and first stage
    bool mGone = false;
    int mListsSeen = 0;
    int mClaimsRefused = 0;
    int mReadsFailed = 0;
    Phase mPhase;
    // Length announced by the last control transfer; mBulk may grow up to it but not past it.
    int64_t mExpectedBulk = 0;
    int64_t mAnnouncedCode = 0;
    std::vector<uint8_t> mBulk;
    size_t mNextRequest = 0;
    SimulatedAnswer mAnswer;
    int mOpenHandles = 0;
    bool mServed = false; // a first stage has been asked for a request
};

// Later answers overwrite earlier ones in the loop, so a file served twice yields its last data.
// Size answers are skipped because their command is 0.
std::vector<uint8_t> SimulationRecord::GetServedFile(const std::string& name) const
{
    std::vector<uint8_t> data;
    for (const auto& answer : mAnswers)
        if (answer.mName == name && answer.mCommand == 1)
            data = answer.mData;
    return data;
}

LibusbSimulator& LibusbSimulator::Get()
{
    static LibusbSimulator simulator;
    return simulator;
}

// Invalidates every device pointer and open handle handed out before, since the Devices behind
// them are deleted here.
void LibusbSimulator::Reset()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (Device* device : mDevices)
        delete device;
    mDevices.clear();
    mInitFails = false;
    mOnDeviceList = nullptr;
    mRecord = {};
}

void LibusbSimulator::AddDevice(const SimulatedDevice& device)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Each added device starts its own byte count; only the first stage that follows a ROM shares
    // one.
    mDevices.push_back(new Device(device, std::make_shared<int64_t>(0)));
}

void LibusbSimulator::SetInitFails(bool fails)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mInitFails = fails;
}

void LibusbSimulator::SetOnDeviceList(std::function<void(int)> hook)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mOnDeviceList = std::move(hook);
}

SimulationRecord LibusbSimulator::GetRecord() const
{
    // The mutex is not mutable, so locking it in a const method needs the cast. The caller gets a
    // copy taken under the lock, which later transfers do not change.
    auto& self = const_cast<LibusbSimulator&>(*this);
    std::lock_guard<std::recursive_mutex> lock(self.mMutex);
    return mRecord;
}
} // namespace Calliven::Testing

namespace
{
using Device = LibusbSimulator::Device;
using Phase = Device::Phase;

LibusbSimulator& Sim()
{
    return LibusbSimulator::Get();
}

// Returns the error code so that a caller can record the deviation and fail the transfer in one
// statement. It takes no lock itself and relies on the entry point holding it.
int ProtocolError(const std::string& text)
{
    Sim().mRecord.mProtocolErrors.push_back(text);
    return LIBUSB_ERROR_PIPE;
}

// Runs when mBulk has reached mExpectedBulk; the phase tells what the bytes were and which step
// follows.
void FinishBulk(Device& device)
{
    auto& record = Sim().mRecord;
    switch (device.mPhase)
    {
    case Phase::RomMessageBulk:
    {
        record.mBootMessages.push_back(device.mBulk);
        // The first four bytes hold the first stage's length, lowest byte first: E8 CC 00 00 gives
        // 0xCCE8, or 52456. With the top bit set the result is negative and no announced length
        // can match it.
        device.mAnnouncedCode = static_cast<int32_t>(device.mBulk[0] | (device.mBulk[1] << 8) |
                                                     (device.mBulk[2] << 16) | (device.mBulk[3] << 24));
        // Each non-zero byte adds its own error, but the phase still advances and the bulk
        // transfer itself succeeds, so such a message shows up only in the record.
        for (size_t i = 4; i < 24; ++i)
            if (device.mBulk[i] != 0)
                ProtocolError("boot message signature byte " + std::to_string(i) + " is not zero");
        device.mPhase = Phase::RomExpectCode;
        break;
    }
    case Phase::RomCodeBulk:
        record.mFirstStages.push_back(device.mBulk);
        device.mPhase = Phase::RomExpectStatus;
        break;
    case Phase::ServerAnswerBulk:
        device.mAnswer.mData = device.mBulk;
        record.mAnswers.push_back(device.mAnswer);
        device.mPhase = Phase::ServerExpectRead;
        break;
    default:
        break;
    }
    // The next bulk stage measures its progress by the size of mBulk, so it has to start empty.
    device.mBulk.clear();
}

// Takes a length announcement, whose meaning depends on the phase. A refused announcement leaves
// the phase unchanged.
int HandleControlOut(Device& device, int64_t encoded)
{
    switch (device.mPhase)
    {
    case Phase::RomExpectMessage:
        if (encoded != 24)
            return ProtocolError("boot message announced with length " + std::to_string(encoded));
        device.mExpectedBulk = 24;
        device.mPhase = Phase::RomMessageBulk;
        return 0;
    case Phase::RomExpectCode:
        // The length must repeat the one in the boot message. Zero is refused too, because a bulk
        // stage of no bytes would never reach FinishBulk.
        if (encoded != device.mAnnouncedCode || encoded <= 0)
            return ProtocolError("first stage announced with length " + std::to_string(encoded) +
                                 ", boot message said " + std::to_string(device.mAnnouncedCode));
        device.mExpectedBulk = encoded;
        device.mPhase = Phase::RomCodeBulk;
        return 0;
    case Phase::ServerExpectAnswer:
        device.mAnswer.mAnnouncedSize = encoded;
        // Only a read answer with a positive length is followed by bulk data, and it is recorded
        // by FinishBulk when complete. A size answer or a zero-length answer is complete already
        // and is recorded here.
        if (device.mAnswer.mCommand == 1 && encoded > 0)
        {
            device.mExpectedBulk = encoded;
            device.mPhase = Phase::ServerAnswerBulk;
        }
        else
        {
            Sim().mRecord.mAnswers.push_back(device.mAnswer);
            device.mPhase = device.mAnswer.mName.empty() ? Phase::ServerDone : Phase::ServerExpectRead;
        }
        return 0;
    default:
        return ProtocolError("unexpected control transfer to the device in phase " +
                             std::to_string(int(device.mPhase)));
    }
}

// Serves the two reads a device can ask for: the ROM's 4-byte status, which is zero here, and the
// 260-byte request made of a 4-byte command and a 256-byte name.
int HandleControlIn(Device& device, unsigned char* data, uint16_t length)
{
    if (device.mPhase == Phase::RomExpectStatus)
    {
        if (length != 4)
            return ProtocolError("status read of " + std::to_string(length) + " bytes");
        std::memset(data, 0, length);
        device.mPhase = Phase::RomDone;
        return length;
    }
    if (device.mPhase != Phase::ServerExpectRead)
        return ProtocolError("unexpected control read in phase " + std::to_string(int(device.mPhase)));
    if (length != 260)
        return ProtocolError("file-server request read of " + std::to_string(length) + " bytes");

    const auto& recipe = device.mSpec;
    // Set before the scripted failures, so a first stage whose reads all failed also leaves the
    // bus when its handle is closed.
    device.mServed = true;
    // With mFailingReads at 2, the first two reads fail and the third gets a request; a negative
    // value fails every read. Failed reads do not consume a scripted request.
    if (recipe.mFailingReads < 0 || device.mReadsFailed < recipe.mFailingReads)
    {
        ++device.mReadsFailed;
        return LIBUSB_ERROR_PIPE;
    }

    // Sent when the script has run out and the device is not meant to disappear: command 2 with an
    // empty name.
    Calliven::Testing::SimulatedFileRequest request{2, ""};
    if (device.mNextRequest < recipe.mRequests.size())
        request = recipe.mRequests[device.mNextRequest++];
    else if (recipe.mDisappearAfterRequests)
    {
        device.mGone = true;
        return LIBUSB_ERROR_NO_DEVICE;
    }

    std::memset(data, 0, length);
    // The command goes out lowest byte first, so 2 becomes 02 00 00 00. The cast to unsigned keeps
    // the shifts well defined for negative commands.
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<unsigned char>(static_cast<uint32_t>(request.mCommand) >> (8 * i));
    // The buffer was zeroed above, so a name shorter than 256 bytes ends in a zero, while one of
    // 256 or more fills the field without a terminator.
    std::memcpy(data + 4, request.mName.data(), std::min<size_t>(256, request.mName.size()));

    // A named request with any command but 0 or 1 expects no answer and ends the exchange. An
    // empty name expects one whatever its command, and HandleControlOut ends the exchange after
    // it.
    const bool answered = request.mName.empty() || request.mCommand == 0 || request.mCommand == 1;
    device.mAnswer = SimulatedAnswer{
        request.mName.substr(0, std::min<size_t>(255, request.mName.size())), request.mCommand, 0, {}};
    device.mPhase = answered ? Phase::ServerExpectAnswer : Phase::ServerDone;
    return length;
}
} // namespace

// Failed calls are counted as well, but only a successful one allocates a context for libusb_exit
// to delete.
int libusb_init(libusb_context** context)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    ++Sim().mRecord.mInits;
    if (Sim().mInitFails)
        return LIBUSB_ERROR_OTHER;
    *context = new libusb_context;
    return 0;
}

void libusb_exit(libusb_context* context)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    ++Sim().mRecord.mExits;
    for (Device* device : Sim().mDevices)
        if (device->mOpenHandles != 0)
            ProtocolError("libusb_exit with a device still open");
    delete context;
}

int libusb_set_option(libusb_context*, enum libusb_option option, ...)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    // Only this option's variadic argument is read; other options succeed and leave the record
    // unchanged.
    if (option == LIBUSB_OPTION_LOG_LEVEL)
    {
        va_list arguments;
        va_start(arguments, option);
        Sim().mRecord.mLogLevel = va_arg(arguments, int);
        va_end(arguments);
    }
    return 0;
}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    std::function<void(int)> hook;
    int count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
        count = ++Sim().mRecord.mDeviceLists;
        std::vector<libusb_device*> visible;
        for (Device* device : Sim().mDevices)
        {
            if (device->mGone)
                continue;
            // The counter is compared before it is incremented: with mAppearAfterLists at 2, the
            // first two lists omit the device and the third shows it.
            if (device->mListsSeen++ >= device->mSpec.mAppearAfterLists)
                visible.push_back(&device->mUsb);
        }
        *list = new libusb_device*[visible.size() + 1];
        for (size_t i = 0; i < visible.size(); ++i)
            (*list)[i] = visible[i];
        (*list)[visible.size()] = nullptr;
        hook = Sim().mOnDeviceList;
        count = static_cast<int>(visible.size());
    }
    // Runs on a copy of the hook after the lock is released, so it may replace the hook or wait
    // for another thread that uses the simulator. The list is already built, so a device added by
    // the hook appears in the next one. The hook receives the number of lists so far, while the
    // function returns the number of visible devices.
    if (hook)
        hook(Sim().GetRecord().mDeviceLists);
    return count;
}

// Frees only the array. The devices belong to the simulator, which counts no references, so the
// second argument has no effect.
void libusb_free_device_list(libusb_device** list, int)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    ++Sim().mRecord.mDeviceListsFreed;
    delete[] list;
}

int libusb_get_device_descriptor(libusb_device* usb, struct libusb_device_descriptor* descriptor)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    std::memset(descriptor, 0, sizeof(*descriptor));
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->idVendor = usb->mOwner->mSpec.mVendorId;
    descriptor->idProduct = usb->mOwner->mSpec.mProductId;
    descriptor->iSerialNumber = usb->mOwner->mSpec.mSerialIndex;
    descriptor->bNumConfigurations = 1;
    return 0;
}

uint8_t libusb_get_port_number(libusb_device*)
{
    return 1;
}

int libusb_open(libusb_device* usb, libusb_device_handle** handle)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    Device& device = *usb->mOwner;
    // Denied access is tested first and therefore wins over a device that is gone. Only successful
    // opens are counted, to be compared with the closes.
    if (device.mSpec.mDenyAccess)
        return LIBUSB_ERROR_ACCESS;
    if (device.mGone || device.mSpec.mFailOpen)
        return LIBUSB_ERROR_NO_DEVICE;
    ++Sim().mRecord.mOpens;
    ++device.mOpenHandles;
    *handle = new libusb_device_handle{&device};
    return 0;
}

// Closing also drives the device's life cycle: a finished ROM is replaced, an unfinished one
// rewinds, and a first stage that has been asked for a request leaves.
void libusb_close(libusb_device_handle* handle)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    ++Sim().mRecord.mCloses;
    Device& device = *handle->mDevice;
    --device.mOpenHandles;
    delete handle;

    if (device.IsRom() && device.mPhase == Phase::RomDone && !device.mGone)
    {
        // The ROM runs the first stage it was sent: the module leaves the bus and comes back
        // as a first stage asking for its files.
        device.mGone = true;
        // The copy keeps the requests, the interface count and the read failures, while the open,
        // claim and appearance faults are cleared so that they affect the ROM stage only.
        SimulatedDevice next = device.mSpec;
        next.mSerialIndex = 1;
        next.mDenyAccess = false;
        next.mFailOpen = false;
        next.mFailConfigDescriptor = false;
        next.mClaimFailures = 0;
        next.mAppearAfterLists = 0;
        // Sharing the byte count makes mDisappearAfterBulkBytes span both stages. Growing the
        // vector moves only pointers, so device pointers held by callers stay valid.
        Sim().mDevices.push_back(new Device(next, device.mBulkBytes));
    }
    else if (device.IsRom())
    {
        // An unfinished ROM stage starts again at the next attempt.
        device.mPhase = Phase::RomExpectMessage;
        // Bytes left from a partial transfer would otherwise count towards the next boot message.
        device.mBulk.clear();
    }
    else if (device.mServed)
    {
        // The first stage goes on to boot the module as mass storage (or gave up).
        device.mGone = true;
    }
}

libusb_device* libusb_get_device(libusb_device_handle* handle)
{
    return &handle->mDevice->mUsb;
}

// Fields not set here stay zero, so the interface array is null and callers can rely on the
// interface count only. The caller releases the descriptor with libusb_free_config_descriptor.
int libusb_get_active_config_descriptor(libusb_device* usb, struct libusb_config_descriptor** config)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    if (usb->mOwner->mSpec.mFailConfigDescriptor)
        return LIBUSB_ERROR_IO;
    *config = new libusb_config_descriptor{};
    (*config)->bLength = LIBUSB_DT_CONFIG_SIZE;
    (*config)->bDescriptorType = LIBUSB_DT_CONFIG;
    (*config)->bNumInterfaces = static_cast<uint8_t>(usb->mOwner->mSpec.mInterfaces);
    return 0;
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    delete config;
}

int libusb_claim_interface(libusb_device_handle* handle, int interface)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    Device& device = *handle->mDevice;
    ++Sim().mRecord.mClaims;
    if (interface != device.GetInterface())
        return ProtocolError("claimed interface " + std::to_string(interface) + " of a device with " +
                             std::to_string(device.mSpec.mInterfaces) + " interfaces");
    // With mClaimFailures at 1, the first claim is busy and the second succeeds. The count belongs
    // to the device, so closing and reopening it does not start the refusals again.
    if (device.mSpec.mClaimFailures < 0 || device.mClaimsRefused < device.mSpec.mClaimFailures)
    {
        ++device.mClaimsRefused;
        return LIBUSB_ERROR_BUSY;
    }
    handle->mClaimedInterface = interface;
    return 0;
}

int libusb_release_interface(libusb_device_handle* handle, int)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    handle->mClaimedInterface = -1;
    return 0;
}

int libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                            unsigned int timeout)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    Device& device = *handle->mDevice;
    if (device.mGone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (handle->mClaimedInterface < 0)
        return ProtocolError("control transfer before the interface was claimed");
    if (request != 0)
        return ProtocolError("control request " + std::to_string(request));
    // The 16-bit value holds the low half of a length and the index the high half: 523192 arrives
    // as value 64440 and index 7, since 7 * 65536 + 64440 = 523192.
    const int64_t encoded = static_cast<int64_t>(value) | (static_cast<int64_t>(index) << 16);

    if (requestType == (LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_ENDPOINT_OUT))
    {
        if (timeout != 1000)
            return ProtocolError("control transfer out with time-out " + std::to_string(timeout));
        if (length != 0)
            return ProtocolError("control transfer out with a data stage of " + std::to_string(length) +
                                 " bytes");
        return HandleControlOut(device, encoded);
    }
    if (requestType == (LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_ENDPOINT_IN))
    {
        if (timeout != 3000)
            return ProtocolError("control transfer in with time-out " + std::to_string(timeout));
        // The announced length must equal the buffer length, which has 16 bits, so the index has
        // to be 0 for a read.
        if (encoded != length || data == nullptr)
            return ProtocolError("control read of " + std::to_string(length) + " bytes announced as " +
                                 std::to_string(encoded));
        return HandleControlIn(device, data, length);
    }
    return ProtocolError("request type " + std::to_string(requestType));
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout)
{
    std::lock_guard<std::recursive_mutex> lock(Sim().mMutex);
    *transferred = 0;
    Device& device = *handle->mDevice;
    if (device.mGone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (handle->mClaimedInterface < 0)
        return ProtocolError("bulk transfer before the interface was claimed");
    if (endpoint != device.GetOutEndpoint())
        return ProtocolError("bulk transfer to endpoint " + std::to_string(endpoint));
    if (length <= 0 || length > 16384)
        return ProtocolError("bulk transfer of " + std::to_string(length) + " bytes");
    if (timeout != 5000)
        return ProtocolError("bulk transfer with time-out " + std::to_string(timeout));
    if (device.mPhase != Phase::RomMessageBulk && device.mPhase != Phase::RomCodeBulk &&
        device.mPhase != Phase::ServerAnswerBulk)
        return ProtocolError("unexpected bulk transfer in phase " + std::to_string(int(device.mPhase)));
    // Refuses the whole chunk without storing any of it. Reaching the announced length exactly is
    // allowed and completes the stage below.
    if (static_cast<int64_t>(device.mBulk.size()) + length > device.mExpectedBulk)
        return ProtocolError("more bulk data than announced");

    int64_t take = length;
    const int64_t limit = device.mSpec.mDisappearAfterBulkBytes;
    // Only a transfer that would pass the limit unplugs the device. With a limit of 30000, a
    // 24-byte message and one 16384-byte chunk make 16408; the next full chunk delivers 13592
    // bytes and then fails. Reaching the limit exactly still succeeds.
    const bool unplugged = limit >= 0 && *device.mBulkBytes + length > limit;
    if (unplugged)
        take = std::max<int64_t>(0, limit - *device.mBulkBytes);
    device.mBulk.insert(device.mBulk.end(), data, data + take);
    *device.mBulkBytes += take;
    *transferred = static_cast<int>(take);
    // Returns before FinishBulk, so a stage cut off here is never recorded as received, even
    // though the caller sees the bytes that got through.
    if (unplugged)
    {
        device.mGone = true;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (static_cast<int64_t>(device.mBulk.size()) == device.mExpectedBulk)
        FinishBulk(device);
    return 0;
}
