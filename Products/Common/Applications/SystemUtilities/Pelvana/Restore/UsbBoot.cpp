// The boot-ROM protocol: device search, the ROM stage (boot message and first-stage file over a
// control transfer plus bulk transfers) and the second-stage file server. All state of one boot
// lives in one RpiBoot object on the calling thread.
#include "Restore/UsbBoot.h"

#include "Restore/BootRomFiles.h"

#include <juce_core/juce_core.h>
#include <libusb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Calliven::Common
{
namespace
{
// Drives a compute module from its boot ROM to a served second stage. Run alternates between
// FindDevice, which returns an open and claimed device, and one of two stages chosen by that
// device's serial number index. The ROM stage uploads the file that LoadFirstStage put into the
// object's buffers; the handle is then closed and the search starts again. The file server stage
// answers the module's requests and ends the loop. rpi_boot_main wraps this in a libusb context
// and checks the boot files first.
constexpr uint16_t kBootRomVendorId = 0x0a5c;
constexpr uint16_t kBootRomProductIds[] = {0x2763, 0x2764, 0x2711};
// A match on this id sets bcm2711, which selects bootcode4.bin instead of bootcode.bin and is
// passed to the file lookup in CheckFile.
constexpr uint16_t kBcm2711ProductId = 0x2711;

constexpr int kControlOutTimeoutMs = 1000;
constexpr int kControlInTimeoutMs = 3000;
constexpr int kBulkTimeoutMs = 5000;
// Largest piece handed to one bulk transfer, and each piece gets its own timeout. A 40000-byte
// file goes out as 16384, 16384 and 7232 bytes.
constexpr int kBulkChunkSize = 16384;

// A first stage whose requests keep failing with anything but "device gone" is retried once a
// second; after this many failures in a row it counts as gone rather than holding the worker.
constexpr int kMaxConsecutiveReadFailures = 10;

// Wire layouts, little-endian.
constexpr size_t kBootMessageSize = 24;  // 4-byte length of the first-stage file, 20 signature bytes
constexpr size_t kFileRequestSize = 260; // 4-byte command, 256-byte NUL-terminated name
constexpr size_t kFileNameSize = 256;

// The values arrive from the module in the first four bytes of a request, so they are part of the
// protocol and must not be renumbered.
enum FileServerCommand
{
    GetFileSize = 0,
    ReadFile = 1,
    Done = 2
};

// Cuts the text to 511 characters and strips trailing newlines and blanks, so "Successful read 4
// bytes " is logged without its last blank.
std::string Format(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

struct FileCloser
{
    void operator()(FILE* file) const
    {
        if (file != nullptr)
            std::fclose(file);
    }
};
using FilePointer = std::unique_ptr<FILE, FileCloser>;

class RpiBoot
{
  public:
    // Stores references and a borrowed context, so the arguments must outlive Run; rpi_boot_main
    // frees the context afterwards.
    RpiBoot(libusb_context* context, const std::atomic<bool>& abort, const RestoreStepHooks& hooks,
            const BootFileSet& files)
        : mAbort(abort), mHooks(hooks), mFiles(files), mContext(context)
    {
    }

    RestoreResult Run();

  private:
    // A device whose interface cannot be claimed is not an outcome of its own: the search just
    // goes on.
    enum class Search
    {
        Found,
        Aborted,
        SetupFailed
    };

    /** The page's progress report: `text` (translated) in the message line, step of 5 on the
        bar, DeviceFound from step 1 on. */
    void Report(const juce::String& text, int step) const;
    void Log(const std::string& line) const { mHooks.Log(line); }
    FILE* CheckFile(const char* name) const;
    bool LoadFirstStage();
    Search FindDevice(libusb_device_handle*& handle, uint8_t& serialIndex);
    int rpi_boot_write(libusb_device_handle* handle, const unsigned char* buffer, int length) const;
    int rpi_boot_read(libusb_device_handle* handle, unsigned char* buffer, int length) const;
    void RunRomStage(libusb_device_handle* handle);
    bool rpi_boot_file_server(libusb_device_handle* handle);

    const std::atomic<bool>& mAbort;
    const RestoreStepHooks& mHooks;
    const BootFileSet& mFiles;
    libusb_context* mContext;

    // Set on each match in FindDevice and kept for the file server's lookups.
    int bcm2711 = 0;
    // Bulk endpoint used by rpi_boot_write; FindDevice sets it together with the interface it
    // claims.
    int out_ep = 1;
    // Rebuilt by LoadFirstStage: the file length in the first four bytes, the rest left zero.
    unsigned char boot_message[kBootMessageSize] = {};
    // Holds the whole bootcode file, whose size must agree with the length in boot_message because
    // RunRomStage sends both.
    std::vector<unsigned char> second_stage_txbuf;
};

// Step 0 leaves the device notice out. Each later step calls NotifyDeviceFound again, so its
// receiver has to tolerate repeats.
void RpiBoot::Report(const juce::String& text, int step) const
{
    mHooks.ShowText(text.toStdString());
    mHooks.SetProgress(static_cast<std::uint64_t>(step), UsbBootTotalSteps);
    if (step >= UsbBootDeviceClaimed)
        mHooks.NotifyDeviceFound();
}

// The caller owns the returned file and must close it; both callers put it straight into a
// FilePointer.
FILE* RpiBoot::CheckFile(const char* name) const
{
    return rpi_boot_check_file(name, bcm2711 != 0, mFiles, [this](const std::string& line) { Log(line); });
}

// Fills boot_message and second_stage_txbuf for the matched model. It runs on every match, even
// when the module turns out to want the file server, and a failure here ends the whole boot
// through Search::SetupFailed.
bool RpiBoot::LoadFirstStage()
{
    const char* name = bcm2711 ? "bootcode4.bin" : "bootcode.bin";
    FilePointer file(CheckFile(name));
    if (file == nullptr)
    {
        mHooks.Log(Format("Failed to open %s", name), true);
        return false;
    }

    // The size is found by seeking to the end; without the seek back, the read below would start
    // there and get nothing.
    std::fseek(file.get(), 0, SEEK_END);
    const long size = std::ftell(file.get());
    std::fseek(file.get(), 0, SEEK_SET);
    const int32_t length = static_cast<int32_t>(size < 0 ? 0 : size);
    std::memset(boot_message, 0, sizeof(boot_message));
    // Stores the length lowest byte first, whatever the computer's byte order: 52000 (0xCB20)
    // becomes 20 CB 00 00 in hexadecimal.
    for (int i = 0; i < 4; ++i)
        boot_message[i] = static_cast<unsigned char>(static_cast<uint32_t>(length) >> (8 * i));

    second_stage_txbuf.clear();
    try
    {
        second_stage_txbuf.resize(static_cast<size_t>(length));
    }
    catch (const std::bad_alloc&)
    {
        Log("Failed to allocate memory");
        mHooks.Log("Failed to prepare the second stage bootcode", true);
        return false;
    }
    if (std::fread(second_stage_txbuf.data(), 1, second_stage_txbuf.size(), file.get()) !=
        second_stage_txbuf.size())
    {
        Log("Failed to read second stage");
        mHooks.Log("Failed to prepare the second stage bootcode", true);
        return false;
    }
    return true;
}

// Searches until a device is claimed, set-up fails or an abort is seen. Only Found leaves an open
// handle, which the caller must close; the other results leave it null. At most one matching
// device is tried per pass.
RpiBoot::Search RpiBoot::FindDevice(libusb_device_handle*& handle, uint8_t& serialIndex)
{
    for (;;)
    {
        handle = nullptr;
        libusb_device** list = nullptr;
        // An error comes back as a negative count, which skips the loop and leads to the usual
        // wait and another pass.
        const ssize_t count = libusb_get_device_list(mContext, &list);
        bool setupFailed = false;
        for (ssize_t i = 0; i < count; ++i)
        {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
                break;
            (void)libusb_get_port_number(list[i]);
            bool isBootRom = descriptor.idVendor == kBootRomVendorId;
            isBootRom = isBootRom && std::find(std::begin(kBootRomProductIds), std::end(kBootRomProductIds),
                                               descriptor.idProduct) != std::end(kBootRomProductIds);
            if (!isBootRom)
                continue;

            // Must be set before LoadFirstStage, which picks the file name by it.
            bcm2711 = descriptor.idProduct == kBcm2711ProductId;
            if (!LoadFirstStage())
            {
                setupFailed = true;
                break;
            }
            mHooks.Sleep(std::chrono::seconds(1));
            const int result = libusb_open(list[i], &handle);
            // Refused permission ends the boot. Any other open error leaves the handle null, so
            // the device is looked for again after the wait.
            if (result == LIBUSB_ERROR_ACCESS)
            {
                Log("Permission to access USB device denied. Make sure you are a member of the plugdev "
                    "group.");
                mHooks.Log("The udev rule 60-pelvana-usbboot.rules (installed by scripts/install-dependencies.sh) "
                           "gives the desktop user access to the instrument in USB boot mode.",
                           true);
                setupFailed = true;
            }
            if (result != 0)
                handle = nullptr;
            break;
        }
        // Drops the list's device references as well. An opened handle holds its own reference, so
        // libusb_get_device below still works.
        if (list != nullptr)
            libusb_free_device_list(list, 1);
        if (setupFailed)
            return Search::SetupFailed;

        bool found = false;
        if (handle != nullptr)
        {
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0 ||
                config == nullptr)
            {
                Log("Failed to read config descriptor");
                libusb_close(handle);
                handle = nullptr;
                return Search::SetupFailed;
            }
            // Interface and endpoint belong together: a device with a single interface uses
            // interface 0 and endpoint 1, any other uses interface 1 and endpoint 3. Changing one
            // without the other would send bulk data to an endpoint that was not claimed.
            const int interface = config->bNumInterfaces == 1 ? 0 : 1;
            out_ep = config->bNumInterfaces == 1 ? 1 : 3;
            libusb_free_config_descriptor(config);

            if (libusb_claim_interface(handle, interface) != 0)
            {
                libusb_close(handle);
                handle = nullptr;
                Log("Failed to claim interface");
                mHooks.Sleep(kDeviceSearchInterval);
            }
            else
            {
                libusb_device_descriptor descriptor{};
                libusb_get_device_descriptor(libusb_get_device(handle), &descriptor);
                // This is the descriptor's index of the serial number string, not the serial
                // number itself. Run tells the two stages apart by it.
                serialIndex = descriptor.iSerialNumber;
                Report(
                    juce::translate(juce::String(Format("Found serial number %d", descriptor.iSerialNumber))),
                    UsbBootDeviceClaimed);
                found = true;
            }
        }
        else
        {
            mHooks.Sleep(kDeviceSearchInterval);
        }

        // Checked after a successful claim too, so an abort wins over a found device, and the
        // handle has to be closed here because the caller gets none.
        if (mAbort.load())
        {
            Log("aborting rpi boot search...");
            if (handle != nullptr)
                libusb_close(handle);
            handle = nullptr;
            return Search::Aborted;
        }
        if (found)
            return Search::Found;
    }
}

// Announces the length in a control request, then sends the bytes in bulk. Returns the bytes sent,
// which may be fewer than length, or the negative libusb code when the announcement fails. With
// length 0 only the announcement goes out and the buffer may be null; the file server uses that as
// its empty answer.
int RpiBoot::rpi_boot_write(libusb_device_handle* handle, const unsigned char* buffer, int length) const
{
    // The 32-bit length is split over the request's two 16-bit fields, low half first: 100000
    // (0x186A0) gives 0x86A0 and 1.
    const int result = libusb_control_transfer(
        handle, LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_ENDPOINT_OUT, 0, static_cast<uint16_t>(length & 0xffff),
        static_cast<uint16_t>(static_cast<uint32_t>(length) >> 16), nullptr, 0, kControlOutTimeoutMs);
    if (result != 0)
    {
        Log(Format("Failed control transfer (%d,%d)", result, length));
        return result;
    }

    int sent = 0;
    while (sent < length)
    {
        int transferred = 0;
        const int chunk = std::min(length - sent, kBulkChunkSize);
        const int status = libusb_bulk_transfer(handle, static_cast<unsigned char>(out_ep),
                                                const_cast<unsigned char*>(buffer + sent), chunk,
                                                &transferred, kBulkTimeoutMs);
        // Bytes moved before a timeout or error still count, so callers can compare the result
        // with the length they asked for.
        sent += std::max(0, transferred);
        // A transfer that moves nothing would otherwise be repeated for ever.
        if (status != 0 || transferred <= 0)
            break;
    }
    return sent;
}

// Returns the negative libusb code on failure and otherwise the requested length, not the count
// received. Both callers pass a zeroed buffer, so bytes that did not arrive read as 0. The length
// must fit 16 bits; 4 and 260 are used.
int RpiBoot::rpi_boot_read(libusb_device_handle* handle, unsigned char* buffer, int length) const
{
    const int result = libusb_control_transfer(handle, LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_ENDPOINT_IN, 0,
                                               static_cast<uint16_t>(length & 0xffff),
                                               static_cast<uint16_t>(static_cast<uint32_t>(length) >> 16),
                                               buffer, static_cast<uint16_t>(length), kControlInTimeoutMs);
    return result < 0 ? result : length;
}

// Reports failures only to the log. Run closes the handle and searches again either way, so a
// module that still shows its boot ROM gets another upload.
void RpiBoot::RunRomStage(libusb_device_handle* handle)
{
    Report(TRANS("Sending bootcode.bin..."), UsbBootSendingFirstStage);
    Log("Sending bootcode.bin");
    unsigned char status[4] = {};

    // The message goes first because it carries the length of the file that follows.
    int result = rpi_boot_write(handle, boot_message, static_cast<int>(sizeof(boot_message)));
    if (result != static_cast<int>(sizeof(boot_message)))
    {
        Log(Format("Failed to write correct length, returned %d", result));
        return;
    }
    const int length = static_cast<int>(second_stage_txbuf.size());
    result = rpi_boot_write(handle, second_stage_txbuf.data(), length);
    if (result != length)
    {
        Log(Format("Failed to read correct length, returned %d", result));
        return;
    }
    mHooks.Sleep(std::chrono::seconds(1));

    result = rpi_boot_read(handle, status, static_cast<int>(sizeof(status)));
    const uint32_t statusWord =
        status[0] | (status[1] << 8) | (status[2] << 16) | (static_cast<uint32_t>(status[3]) << 24);
    // The status word only decides which line is logged; it does not change what Run does next.
    if (result > 0 && statusWord == 0)
        Log(Format("Successful read %d bytes ", result));
    else
        Log(Format("Failed : 0x%x", statusWord));
}

// Answers requests one at a time. Returns false only when an abort was seen; every other end
// returns true, and Run then finishes.
bool RpiBoot::rpi_boot_file_server(libusb_device_handle* handle)
{
    Report(TRANS("Waiting for boot..."), UsbBootServingFiles);
    Log("Second stage boot server");

    // Carries state between requests: GetFileSize opens the file, and ReadFile sends that same
    // file. The name in a ReadFile request is used only for log lines.
    FilePointer openFile;
    int consecutiveFailures = 0;
    for (;;)
    {
        // Polled before each request, including retries after a failed one.
        if (mAbort.load())
            return false;

        unsigned char request[kFileRequestSize] = {};
        const int read = rpi_boot_read(handle, request, static_cast<int>(sizeof(request)));
        if (read < 0)
        {
            if (read == LIBUSB_ERROR_NO_DEVICE || read == LIBUSB_ERROR_IO)
                break;
            // The tenth failure in a row gives up, after nine one-second waits; one good request
            // in between starts the count again.
            if (++consecutiveFailures >= kMaxConsecutiveReadFailures)
            {
                Log(Format("Giving up after %d failed requests in a row", consecutiveFailures));
                return true;
            }
            mHooks.Sleep(std::chrono::seconds(1));
            continue;
        }
        consecutiveFailures = 0;

        const int32_t command = static_cast<int32_t>(request[0] | (request[1] << 8) | (request[2] << 16) |
                                                     (static_cast<uint32_t>(request[3]) << 24));
        // The name comes from the device: never trust it to be terminated.
        char name[kFileNameSize];
        std::memcpy(name, request + 4, kFileNameSize);
        name[kFileNameSize - 1] = '\0';

        // Tested before the command, so an empty name ends the serving whatever the command says,
        // after an empty answer.
        if (name[0] == '\0')
        {
            if (const int result = rpi_boot_write(handle, nullptr, 0); result != 0)
                Log(Format("Failed control transfer (%d,%d)", result, 0));
            break;
        }

        if (command == GetFileSize)
        {
            // Also closes a file left open by an earlier size request that was never followed by a
            // read.
            openFile.reset(CheckFile(name));
            if (openFile != nullptr)
            {
                std::fseek(openFile.get(), 0, SEEK_END);
                const long size = std::ftell(openFile.get());
                std::fseek(openFile.get(), 0, SEEK_SET);
                // The size itself is the answer, carried in the two 16-bit fields with no data
                // after it. rpi_boot_write would not do here, since it would go on to send bytes
                // in bulk.
                const int result =
                    libusb_control_transfer(handle, LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_ENDPOINT_OUT, 0,
                                            static_cast<uint16_t>(size & 0xffff),
                                            static_cast<uint16_t>(static_cast<unsigned long>(size) >> 16),
                                            nullptr, 0, kControlOutTimeoutMs);
                if (result < 0)
                    return true;
            }
            else
            {
                // Length 0 tells the module there is no such file, and serving continues.
                rpi_boot_write(handle, nullptr, 0);
            }
        }
        else if (command == ReadFile)
        {
            if (openFile == nullptr)
            {
                rpi_boot_write(handle, nullptr, 0);
                continue;
            }
            Log(Format("File read: %s", name));
            std::fseek(openFile.get(), 0, SEEK_END);
            const long size = std::ftell(openFile.get());
            std::fseek(openFile.get(), 0, SEEK_SET);
            std::vector<unsigned char> buffer;
            try
            {
                buffer.resize(static_cast<size_t>(size < 0 ? 0 : size));
            }
            catch (const std::bad_alloc&)
            {
                Log(Format("Failed to allocate buffer for file %s", name));
                return true;
            }
            if (std::fread(buffer.data(), 1, buffer.size(), openFile.get()) != buffer.size())
            {
                Log("Failed to read from input file");
                return true;
            }
            const int sent = rpi_boot_write(handle, buffer.data(), static_cast<int>(buffer.size()));
            // A file is sent once per size request; a second ReadFile without a new GetFileSize
            // gets the empty answer.
            openFile.reset();
            if (sent != static_cast<int>(buffer.size()))
            {
                Log("Failed to write complete file to USB device");
                return true;
            }
        }
        else if (command == Done)
        {
            break;
        }
        else
        {
            Log("Unknown message");
            return true;
        }
    }
    Log("Second stage boot server done");
    return true;
}

RestoreResult RpiBoot::Run()
{
    Report(TRANS("Waiting for USB Boot Device..."), UsbBootWaiting);
    Log("Waiting for BCM2835/6/7/2711...");
    for (;;)
    {
        libusb_device_handle* handle = nullptr;
        uint8_t serialIndex = 0;
        const Search search = FindDevice(handle, serialIndex);
        if (search == Search::Aborted)
            return RestoreResult::Aborted();
        if (search == Search::SetupFailed)
            return RestoreResult::Failed(GetUsbBootFailureText());

        // Index 0 or 3 selects the ROM stage, any other value the file server.
        const bool isBootRom = serialIndex == 0 || serialIndex == 3;
        bool aborted = false;
        if (isBootRom)
            RunRomStage(handle);
        else
            aborted = !rpi_boot_file_server(handle);

        libusb_close(handle);
        if (aborted)
            return RestoreResult::Aborted();
        mHooks.Sleep(std::chrono::seconds(1));
        // Only the file server stage leaves the loop; after a ROM stage the module is searched for
        // again.
        if (!isBootRom)
            break;
        Log("Waiting for BCM2835/6/7/2711...");
    }
    Report(TRANS("USB Boot Complete."), UsbBootComplete);
    return RestoreResult::Completed();
}
} // namespace

std::string GetUsbBootFailureText()
{
    return TRANS("Internal Error. USB Boot Mode Failure.").toStdString();
}

RestoreResult rpi_boot_main(const std::atomic<bool>& abort, const RestoreStepHooks& hooks,
                            const BootFileSet& files)
{
    hooks.SetProgress(0, UsbBootTotalSteps);

    // Checked before libusb starts, so a build without firmware fails at once instead of waiting
    // for a device.
    if (const auto missing = GetMissingBootFiles(files); !missing.empty())
    {
        std::string names;
        for (const auto& name : missing)
            names += (names.empty() ? "" : ", ") + name;
        hooks.Log(
            "USB boot firmware missing from this build: " + names +
                " (configure the build with PELVANA_BOOT_FIRMWARE_DIR naming the folder that holds them)",
            true);
        return RestoreResult::Failed(GetUsbBootFailureText());
    }

    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
    {
        hooks.Log("Failed to initialise libUSB");
        return RestoreResult::Failed(GetUsbBootFailureText());
    }
    libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);

    RpiBoot boot(context, abort, hooks, files);
    RestoreResult result = boot.Run();
    // Run has closed its device handle on every path by now, which libusb requires before the
    // context goes.
    libusb_exit(context);
    return result;
}
} // namespace Calliven::Common
