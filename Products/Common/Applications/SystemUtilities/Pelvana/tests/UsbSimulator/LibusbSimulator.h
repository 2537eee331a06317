// A simulated instrument beneath the libusb API: boot ROMs and first stages of both chip
// families that check what a real boot ROM needs (request types, lengths in value/index, the
// boot message, bulk chunking, file-server requests and answers) and can re-enumerate,
// disappear mid-transfer, deny access, fail claims and keep failing requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Calliven::Testing
{
struct SimulatedFileRequest
{
    int32_t mCommand;  // 0 size, 1 read, 2 done, anything else for the unknown-command case
    std::string mName; // copied into the 256-byte name field (longer names fill it unterminated)
};

struct SimulatedDevice
{
    uint16_t mVendorId = 0x0a5c;
    uint16_t mProductId = 0x2711;
    uint8_t mSerialIndex = 0; // 0 or 3: the boot ROM; else a first stage asking for files
    int mInterfaces = 1;      // 1: bulk OUT endpoint 1 on interface 0; 2: endpoint 3 on interface 1
    bool mDenyAccess = false; // libusb_open fails with LIBUSB_ERROR_ACCESS
    bool mFailOpen = false;   // libusb_open fails with LIBUSB_ERROR_NO_DEVICE
    bool mFailConfigDescriptor = false;
    int mClaimFailures = 0;    // claims refused before one succeeds; -1: always refused
    int mAppearAfterLists = 0; // absent from the first N device lists
    int mFailingReads = 0;     // file-server reads answered with LIBUSB_ERROR_PIPE first; -1: always
    int64_t mDisappearAfterBulkBytes = -1; // unplugged once this many bulk bytes have arrived

    /** The first stage (after re-enumeration, or this device when mSerialIndex is not 0/3). */
    std::vector<SimulatedFileRequest> mRequests = {{0, "start.elf"}, {1, "start.elf"}, {2, ""}};
    /** After the requests the first stage disappears (true) or keeps answering "done". */
    bool mDisappearAfterRequests = false;
};

struct SimulatedAnswer
{
    std::string mName;
    int32_t mCommand;
    int64_t mAnnouncedSize;     // value | index << 16 of the answer; 0 is the zero-length answer
    std::vector<uint8_t> mData; // the bulk data that followed
};

struct SimulationRecord
{
    std::vector<std::vector<uint8_t>> mBootMessages; // each 24-byte boot message received
    std::vector<std::vector<uint8_t>> mFirstStages;  // each first-stage file received by a ROM
    std::vector<SimulatedAnswer> mAnswers;           // file-server answers, in order
    std::vector<std::string> mProtocolErrors;        // every deviation from what a boot ROM needs
    int mInits = 0;
    int mExits = 0;
    int mOpens = 0;
    int mCloses = 0;
    int mClaims = 0;
    int mDeviceLists = 0;
    int mDeviceListsFreed = 0;
    int mLogLevel = -1;

    /** The data of the last answer for `name` with command 1, or empty. */
    std::vector<uint8_t> GetServedFile(const std::string& name) const;
};

class LibusbSimulator
{
  public:
    static LibusbSimulator& Get();

    /** Forgets every device and the record; libusb_init succeeds again. */
    void Reset();
    void AddDevice(const SimulatedDevice& device);
    void SetInitFails(bool fails);
    /** Called (outside the simulator's lock) after each libusb_get_device_list. */
    void SetOnDeviceList(std::function<void(int listCount)> hook);
    SimulationRecord GetRecord() const;

    // Used by the libusb functions of LibusbSimulator.cpp.
    struct Device;
    struct Handle;
    std::recursive_mutex mMutex;
    std::vector<Device*> mDevices;
    bool mInitFails = false;
    std::function<void(int)> mOnDeviceList;
    SimulationRecord mRecord;
};
} // namespace Calliven::Testing
