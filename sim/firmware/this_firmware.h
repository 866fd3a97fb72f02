#pragma once
// What the bench knows about the firmware it runs: the shapes of its console lines, the
// lines it prints as it starts, the frame its transmitter sends and the link settings
// its images configure. The summary (a receiver's reports), the fault campaign (its
// oracle and its streams), `make bench` and the tests read it here, one copy.
#include <cstdint>
#include <string>
#include <string_view>

namespace sim::firmware {

// A receiver's report of a frame: this prefix, the payload's bytes as received (line
// feeds and all), a line feed, then the count line with three digits.
inline constexpr std::string_view kReceivedPrefix = "The received data:";
inline constexpr std::string_view kCountPrefix = "The number of receive data: ";

// A receiver's whole report of one frame: its payload and the count line's digits.
inline std::string received_report(std::string_view payload, std::string_view count) {
  return std::string(kReceivedPrefix).append(payload).append("\n").append(kCountPrefix).append(count).append("\n");
}

// Each step of an image's start prints its name, then a status line: this prefix and
// the state the transceiver's status byte reports ("PHY_ON"), or "busy" while the
// transceiver is not ready for a command.
inline constexpr std::string_view kStatusPrefix = "The stutus: ";

// What the receiver prints as it starts, up to its first arming.
inline constexpr std::string_view kReceiverStartLines =
    "Come to the Initialization: \n"
    "The stutus: PHY_OFF\n"
    "Come to the ON: \n"
    "The stutus: PHY_ON\n"
    "Come to the RECEIVER: \n"
    "The stutus: PHY_RX\n";

// What the transmitter prints as it starts, up to its first frame, and after each frame.
inline constexpr std::string_view kTransmitterStartLines =
    "Come to the Initialization: \n"
    "The stutus: PHY_OFF\n"
    "Come to the ON: \n"
    "The stutus: PHY_ON\n"
    "Come to the TRANSMITTER: \n"
    "The stutus: PHY_TX\n";
inline constexpr std::string_view kSentLine = "Finished sentting the data \n";

// The transmitter's frame: its payload (the terminator 0xFF follows), and the count a
// receiver reports for it.
inline constexpr std::string_view kFrameText = "I am get the data";
inline constexpr std::string_view kFrameCount = "017";

// The link the images configure: CHANNEL_FREQ and DATA_RATE codes (915 MHz, 40.0 kbps),
// the sync word and the preamble.
inline constexpr std::uint32_t kChannelFreqCode = 0x23313B;
inline constexpr std::uint32_t kDataRateCode = 400;
inline constexpr std::uint32_t kSyncWord = 0xFAAAAE;
inline constexpr unsigned kSyncBits = 24;
inline constexpr unsigned kPreambleBits = 64;

}  // namespace sim::firmware
