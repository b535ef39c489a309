#include "recorder/configuration.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <arpa/inet.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string_view>

#include "core/rc_ptr.hpp"
#include "log_capture.hpp"
#include "temp_directory.hpp"
#include "utils/str.hpp"

namespace qm::recorder {
namespace {

using log::Level;
using Texts = std::vector<std::string>;

class WriterConfigurationTest : public ::testing::Test {
protected:
    // Parses one "key=value" argument and expects it refused with the parser's message.
    void expect_refused(const std::string& key, const std::string& value) {
        capture.clear();
        EXPECT_FALSE(configuration->parse_args(key + "=" + value)) << key << "=" << value;
        EXPECT_EQ(capture.texts(Level::ERROR),
                  (Texts{"CONFIGURATION: failed to set option [" + key + "] to [" + value +
                         "]: unexpected value format"}));
    }

    test::LogCapture capture;
    test::TempDirectory directory;
    rc_ptr<Configuration> configuration = new Configuration();
};

TEST_F(WriterConfigurationTest, EveryKeyHasItsDefault) {
    EXPECT_EQ(configuration->log_level, Level::INFO);
    EXPECT_EQ(configuration->port, 0);
    EXPECT_TRUE(configuration->statistic_logging_enabled);
    EXPECT_FALSE(configuration->statistic_transfer_enabled);
    EXPECT_EQ(configuration->statistic_transfer_host, "");
    EXPECT_EQ(configuration->statistic_transfer_port, 0);
    EXPECT_EQ(configuration->storage, "");
    EXPECT_EQ(configuration->storage_cleanup_algo, cleanup_algo::DF);
    EXPECT_EQ(configuration->storage_cleanup_policy, cleanup_policy::HOUR);
    EXPECT_EQ(configuration->storage_cleanup_threshold, -90.0L);
    EXPECT_EQ(configuration->storage_cleanup_timer, 60000000u);
    EXPECT_EQ(configuration->media_buffer_size, 0u);
    EXPECT_EQ(configuration->media_buffers_count, 0u);
    EXPECT_TRUE(configuration->write_media);
    EXPECT_FALSE(configuration->media_write_repair);
    EXPECT_FALSE(configuration->write_leg_summary);
    EXPECT_FALSE(configuration->storage_cleanup_spare_open_legs);
    EXPECT_FALSE(configuration->storage_cleanup_remove_empty);
    EXPECT_EQ(configuration->storage_max_age, 0u);
    EXPECT_EQ(configuration->receive_buffer_size, 0u);
    EXPECT_EQ(configuration->receive_batch, 1u);
    EXPECT_EQ(configuration->receive_batch_delay, 0u);
    EXPECT_EQ(configuration->receive_ring_size, 0u);
    EXPECT_FALSE(configuration->receive_ring_nft);
    EXPECT_FALSE(configuration->flush_open_sessions_on_stop);
    EXPECT_EQ(configuration->metrics_file, "");
    EXPECT_FALSE(configuration->storage_mode_mask.has_value());
    EXPECT_EQ(configuration->directory_mode(), 0755u);
    EXPECT_TRUE(configuration->allowed_sources.empty());
}

TEST_F(WriterConfigurationTest, EnumerationValuesAreFixed) {
    EXPECT_EQ(static_cast<int>(cleanup_algo::DF), 0);
    EXPECT_EQ(static_cast<int>(cleanup_algo::DU), 1);
    EXPECT_EQ(static_cast<int>(cleanup_policy::DISABLED), 0);
    EXPECT_EQ(static_cast<int>(cleanup_policy::MINUTE), 1);
    EXPECT_EQ(static_cast<int>(cleanup_policy::HOUR), 2);
    EXPECT_EQ(static_cast<int>(cleanup_policy::DAY), 3);
}

TEST_F(WriterConfigurationTest, ExampleFileOfTheRepositoryParses) {
    const std::string path =
        (std::filesystem::path(QM_SOURCE_DIR) / "etc" / "quillmarwriter.conf").string();
    ASSERT_TRUE(configuration->parse_file(path));
    EXPECT_EQ(configuration->port, 5090);
    EXPECT_EQ(configuration->storage, "storage");
    EXPECT_EQ(configuration->media_buffers_count, 1000u);
    EXPECT_EQ(configuration->receive_buffer_size, 33554432u);
    EXPECT_EQ(configuration->receive_batch, 64u);
    EXPECT_EQ(configuration->receive_batch_delay, 1000u);
    EXPECT_EQ(configuration->receive_ring_size, 33554432u);
    EXPECT_TRUE(configuration->receive_ring_nft);
    EXPECT_TRUE(configuration->flush_open_sessions_on_stop);
    EXPECT_TRUE(configuration->media_write_repair);
    EXPECT_TRUE(configuration->write_leg_summary);
    EXPECT_TRUE(configuration->storage_cleanup_spare_open_legs);
    EXPECT_TRUE(configuration->storage_cleanup_remove_empty);
    EXPECT_EQ(configuration->storage_max_age, 0u);
    EXPECT_EQ(configuration->metrics_file, "");
    EXPECT_EQ(configuration->storage_mode_mask, std::optional<mode_t>(027));
    ASSERT_EQ(configuration->allowed_sources.networks().size(), 1u);
    EXPECT_EQ(configuration->allowed_sources.networks()[0].address, 0x7F000001u);
    EXPECT_EQ(configuration->allowed_sources.networks()[0].mask, 0xFFFFFFFFu);
    EXPECT_TRUE(capture.texts(Level::WARNING).empty());
    EXPECT_TRUE(capture.texts(Level::ERROR).empty());
}

TEST_F(WriterConfigurationTest, EveryKeyIsApplied) {
    const std::string path = directory.write_file("writer.conf",
                                                  "log_level = DEBUG\n"
                                                  "port = 5090\n"
                                                  "statistic_logging_enabled = false\n"
                                                  "statistic_transfer_host = 127.0.0.1:5091\n"
                                                  "storage = /srv/rec ords\n"
                                                  "storage_cleanup_algo = du\n"
                                                  "storage_cleanup_policy = day\n"
                                                  "storage_cleanup_threshold = 500GB\n"
                                                  "storage_cleanup_timer = 5m\n"
                                                  "media_buffer_size = 64000\n"
                                                  "media_buffers_count = 4000\n"
                                                  "write_media = false\n"
                                                  "receive_buffer_size = 32M\n"
                                                  "receive_batch = 64\n"
                                                  "receive_batch_delay = 2ms\n"
                                                  "receive_ring_size = 64M\n"
                                                  "receive_ring_nft = true\n"
                                                  "flush_open_sessions_on_stop = true\n"
                                                  "metrics_file = /var/lib/m/q.prom\n");
    ASSERT_TRUE(configuration->parse_file(path));
    EXPECT_EQ(configuration->log_level, Level::DEBUG);
    EXPECT_EQ(configuration->port, 5090);
    EXPECT_FALSE(configuration->statistic_logging_enabled);
    EXPECT_TRUE(configuration->statistic_transfer_enabled);
    EXPECT_EQ(configuration->statistic_transfer_host, "127.0.0.1");
    EXPECT_EQ(configuration->statistic_transfer_port, 5091);
    EXPECT_EQ(configuration->storage, "/srv/rec ords");
    EXPECT_EQ(configuration->storage_cleanup_algo, cleanup_algo::DU);
    EXPECT_EQ(configuration->storage_cleanup_policy, cleanup_policy::DAY);
    EXPECT_EQ(configuration->storage_cleanup_threshold, 536870912000.0L);
    EXPECT_EQ(configuration->storage_cleanup_timer, 300000000u);
    EXPECT_EQ(configuration->media_buffer_size, 64000u);
    EXPECT_EQ(configuration->media_buffers_count, 4000u);
    EXPECT_FALSE(configuration->write_media);
    EXPECT_EQ(configuration->receive_buffer_size, 33554432u);
    EXPECT_EQ(configuration->receive_batch, 64u);
    EXPECT_EQ(configuration->receive_batch_delay, 2000u);
    EXPECT_EQ(configuration->receive_ring_size, 67108864u);
    EXPECT_TRUE(configuration->receive_ring_nft);
    EXPECT_TRUE(capture.texts(Level::WARNING).empty());
    EXPECT_EQ(capture.count("CONFIGURATION: option [storage] is set to [/srv/rec ords]"), 1u);
}

TEST_F(WriterConfigurationTest, FlagsAreUnknownAndChangeNothing) {
    EXPECT_TRUE(configuration->parse_args("write_media,storage,port="));
    EXPECT_TRUE(configuration->write_media);
    EXPECT_EQ(configuration->storage, "");
    EXPECT_EQ(configuration->port, 0);
    EXPECT_EQ(capture.texts(Level::WARNING), (Texts{"CONFIGURATION: flag [write_media] is unknown",
                                                    "CONFIGURATION: flag [storage] is unknown",
                                                    "CONFIGURATION: flag [port] is unknown"}));
}

TEST_F(WriterConfigurationTest, UnknownKeyWarnsAndTheRestApplies) {
    EXPECT_TRUE(configuration->parse_args("kafka=1,port=7"));
    EXPECT_EQ(configuration->port, 7);
    EXPECT_EQ(capture.texts(Level::WARNING), (Texts{"CONFIGURATION: option [kafka] is unknown"}));
}

TEST_F(WriterConfigurationTest, PortLimits) {
    EXPECT_TRUE(configuration->parse_args("port=65535"));
    EXPECT_EQ(configuration->port, 65535);
    expect_refused("port", "65536");
    expect_refused("port", "-1");
    expect_refused("port", "80x");
    EXPECT_EQ(configuration->port, 65535);
}

TEST_F(WriterConfigurationTest, PortWithBlanksOnlyIsAFlag) {
    const std::string path = directory.write_file("port.conf", "port=   \n");
    EXPECT_TRUE(configuration->parse_file(path));
    EXPECT_EQ(configuration->port, 0);
    EXPECT_EQ(capture.texts(Level::WARNING), (Texts{"CONFIGURATION: flag [port] is unknown"}));
}

TEST_F(WriterConfigurationTest, LogLevelNames) {
    EXPECT_TRUE(configuration->parse_args("log_level=SYSTEM"));
    EXPECT_EQ(configuration->log_level, Level::SYSTEM);
    expect_refused("log_level", "debug");
    EXPECT_EQ(configuration->log_level, Level::SYSTEM);
}

TEST_F(WriterConfigurationTest, BooleansAreCaseSensitive) {
    EXPECT_TRUE(configuration->parse_args("write_media=false,statistic_logging_enabled=false"));
    EXPECT_FALSE(configuration->write_media);
    EXPECT_FALSE(configuration->statistic_logging_enabled);
    expect_refused("write_media", "TRUE");
    expect_refused("statistic_transfer_enabled", "yes");
    EXPECT_FALSE(configuration->write_media);
    EXPECT_FALSE(configuration->statistic_transfer_enabled);
}

TEST_F(WriterConfigurationTest, RepairAndCleanupSafeguardsAreBooleans) {
    EXPECT_TRUE(
        configuration->parse_args("media_write_repair=true,storage_cleanup_spare_open_legs=true,"
                                  "storage_cleanup_remove_empty=true"));
    EXPECT_TRUE(configuration->media_write_repair);
    EXPECT_TRUE(configuration->storage_cleanup_spare_open_legs);
    EXPECT_TRUE(configuration->storage_cleanup_remove_empty);
    expect_refused("media_write_repair", "yes");
    expect_refused("storage_cleanup_spare_open_legs", "1");
    expect_refused("storage_cleanup_remove_empty", "True");
    EXPECT_TRUE(configuration->media_write_repair);
    EXPECT_TRUE(configuration->storage_cleanup_spare_open_legs);
    EXPECT_TRUE(configuration->storage_cleanup_remove_empty);
}

TEST_F(WriterConfigurationTest, WriteLegSummaryIsABooleanSetByItsLine) {
    const std::string path = directory.write_file("writer.conf", "write_leg_summary = true\n");
    ASSERT_TRUE(configuration->parse_file(path));
    EXPECT_TRUE(configuration->write_leg_summary);
    EXPECT_EQ(capture.texts(Level::SYSTEM),
              (Texts{"CONFIGURATION: reading from file [" + path + "]",
                     "CONFIGURATION: option [write_leg_summary] is set to [true]"}));
    ASSERT_TRUE(configuration->parse_args("write_leg_summary=false"));
    EXPECT_FALSE(configuration->write_leg_summary);
    expect_refused("write_leg_summary", "on");
    expect_refused("write_leg_summary", "TRUE");
    EXPECT_FALSE(configuration->write_leg_summary);
}

TEST_F(WriterConfigurationTest, CleanupAlgoAndPolicyNames) {
    EXPECT_TRUE(configuration->parse_args("storage_cleanup_algo=du"));
    EXPECT_EQ(configuration->storage_cleanup_algo, cleanup_algo::DU);
    EXPECT_TRUE(configuration->parse_args("storage_cleanup_algo=df"));
    EXPECT_EQ(configuration->storage_cleanup_algo, cleanup_algo::DF);
    expect_refused("storage_cleanup_algo", "DU");
    expect_refused("storage_cleanup_algo", "1");

    const std::pair<const char*, cleanup_policy> policies[] = {
        {"disabled", cleanup_policy::DISABLED},
        {"minute", cleanup_policy::MINUTE},
        {"day", cleanup_policy::DAY},
        {"hour", cleanup_policy::HOUR}};
    for (const auto& [name, policy] : policies) {
        EXPECT_TRUE(configuration->parse_option("storage_cleanup_policy", name)) << name;
        EXPECT_EQ(configuration->storage_cleanup_policy, policy) << name;
    }
    expect_refused("storage_cleanup_policy", "Hour");
    expect_refused("storage_cleanup_policy", "hours");
    EXPECT_EQ(configuration->storage_cleanup_policy, cleanup_policy::HOUR);
}

TEST_F(WriterConfigurationTest, MediaBufferNumbers) {
    EXPECT_TRUE(configuration->parse_args("media_buffer_size=18446744073709551615"));
    EXPECT_EQ(configuration->media_buffer_size, 18446744073709551615u);
    EXPECT_TRUE(configuration->parse_args("media_buffers_count=12"));
    EXPECT_EQ(configuration->media_buffers_count, 12u);
    expect_refused("media_buffer_size", "64k");
    expect_refused("media_buffer_size", "18446744073709551616");
    expect_refused("media_buffers_count", "x");
    EXPECT_EQ(configuration->media_buffers_count, 12u);
}

TEST_F(WriterConfigurationTest, ThresholdForms) {
    const std::pair<const char*, long double> accepted[] = {{"90%", -90.0L},
                                                            {"90 %", -90.0L},
                                                            {"12.5%", -12.5L},
                                                            {"10gb", 10737418240.0L},
                                                            {"10G", 10737418240.0L},
                                                            {"1.5k", 1536.0L},
                                                            {"2 KB", 2048.0L},
                                                            {"3m", 3145728.0L},
                                                            {"3Mb", 3145728.0L},
                                                            {"1T", 1099511627776.0L},
                                                            {"1tB", 1099511627776.0L},
                                                            {"500", 500.0L},
                                                            {" 0", 0.0L}};
    for (const auto& [text, value] : accepted) {
        EXPECT_TRUE(configuration->parse_option("storage_cleanup_threshold", text)) << text;
        EXPECT_EQ(configuration->storage_cleanup_threshold, value) << text;
    }
    expect_refused("storage_cleanup_threshold", "10 GiB");
    expect_refused("storage_cleanup_threshold", "GB");
    expect_refused("storage_cleanup_threshold", "90%%");
}

// No used size ever compares as above such a threshold: the cleanup would never act.
TEST_F(WriterConfigurationTest, ThresholdThatIsNotFiniteIsRefused) {
    for (const char* text : {"nan", "NAN", "-nan", "nan%", "inf", "-inf", "infinity", "INF GB",
                             "1e5000", "-1e5000", "1e4930T"}) {
        expect_refused("storage_cleanup_threshold", text);
    }
}

// A timer that wraps or is negative would make the cleanup's wait return at once, pass after pass.
TEST_F(WriterConfigurationTest, TimerThatIsNegativeOrTooLongIsRefused) {
    for (const char* key : {"storage_cleanup_timer", "receive_batch_delay"}) {
        for (const char* text : {"-1", "-1s", "-0", "18446744073709551615", "18446744073709552ms",
                                 "213503983d", "36501d"}) {
            expect_refused(key, text);
        }
    }
    EXPECT_TRUE(configuration->parse_args("storage_cleanup_timer=36500d"));
    EXPECT_EQ(configuration->storage_cleanup_timer, 3153600000000000u);
}

TEST_F(WriterConfigurationTest, MaxAgeTakesSecondsMinutesHoursOrDays) {
    const std::pair<const char*, std::uint64_t> accepted[] = {{"90d", 7776000000000u},
                                                              {"36h", 129600000000u},
                                                              {"30m", 1800000000u},
                                                              {"45s", 45000000u},
                                                              {"36500d", 3153600000000000u},
                                                              {"0", 0u},
                                                              {"1m", 60000000u},
                                                              {"0d", 0u}};
    for (const auto& [text, age] : accepted) {
        capture.clear();
        EXPECT_TRUE(configuration->parse_args(std::string("storage_max_age=") + text)) << text;
        EXPECT_EQ(configuration->storage_max_age, age) << text;
        EXPECT_TRUE(capture.texts(Level::ERROR).empty()) << text;
    }
}

// A bare number would be microseconds to the timer: "90" meant as days would remove everything.
TEST_F(WriterConfigurationTest, MaxAgeWithoutAUnitOrOutOfRangeIsRefused) {
    ASSERT_TRUE(configuration->parse_args("storage_max_age=90d"));
    for (const char* text : {"90", "00", "90ms", "5ns", "90us", "90 d", "90D", "d", "90x", "-1d",
                             "-0", "36501d", "213503983d", "18446744073709551615s", "1.5d"}) {
        expect_refused("storage_max_age", text);
    }
    EXPECT_EQ(configuration->storage_max_age, 7776000000000u);
}

TEST_F(WriterConfigurationTest, SocketBytesThatAreNotFiniteAreRefused) {
    for (const char* key : {"receive_buffer_size", "receive_ring_size"}) {
        for (const char* text : {"nan", "NaN K", "inf", "infinity", "1e5000"}) {
            expect_refused(key, text);
        }
    }
    EXPECT_EQ(configuration->receive_buffer_size, 0u);
    EXPECT_EQ(configuration->receive_ring_size, 0u);
}

TEST_F(WriterConfigurationTest, ReceiveBatchIsOneTo1024AndItsDelayATimer) {
    EXPECT_TRUE(configuration->parse_args("receive_batch=1024"));
    EXPECT_EQ(configuration->receive_batch, 1024u);
    EXPECT_TRUE(configuration->parse_args("receive_batch=1"));
    EXPECT_EQ(configuration->receive_batch, 1u);
    expect_refused("receive_batch", "0");
    expect_refused("receive_batch", "1025");
    expect_refused("receive_batch", "64k");
    EXPECT_EQ(configuration->receive_batch, 1u);
    EXPECT_TRUE(configuration->parse_args("receive_batch_delay=500"));
    EXPECT_EQ(configuration->receive_batch_delay, 500u);
    EXPECT_TRUE(configuration->parse_args("receive_batch_delay=2ms"));
    EXPECT_EQ(configuration->receive_batch_delay, 2000u);
    // "us" is no unit: the value is refused (and the start with it).
    expect_refused("receive_batch_delay", "500us");
}

TEST_F(WriterConfigurationTest, RingSizeTakesBytesWithSuffixes) {
    EXPECT_TRUE(configuration->parse_args("receive_ring_size=128K"));
    EXPECT_EQ(configuration->receive_ring_size, 131072u);
    EXPECT_TRUE(configuration->parse_args("receive_ring_size=0"));
    EXPECT_EQ(configuration->receive_ring_size, 0u);
    expect_refused("receive_ring_size", "-1M");
    expect_refused("receive_ring_size", "4G");
    expect_refused("receive_ring_size", "ring");
    EXPECT_EQ(configuration->receive_ring_size, 0u);
}

TEST_F(WriterConfigurationTest, StorageModeMaskIsOctalUpTo0777) {
    const std::pair<const char*, mode_t> accepted[] = {
        {"027", 027},  {"0027", 027},  {"077", 077},     {"0", 0},
        {"777", 0777}, {"0777", 0777}, {"00000022", 022}};
    for (const auto& [text, mask] : accepted) {
        capture.clear();
        EXPECT_TRUE(configuration->parse_option("storage_mode_mask", text)) << text;
        EXPECT_EQ(configuration->storage_mode_mask, std::optional<mode_t>(mask)) << text;
        EXPECT_EQ(
            capture.count(std::string("CONFIGURATION: option [storage_mode_mask] is set to [") +
                          text + "]"),
            1u);
    }
    EXPECT_EQ(configuration->directory_mode(), 0777u);
    for (const char* text : {"8", "0028", "1000", "01000", "0x1f", "0o27", "-27", "+27", "27a",
                             "2 7", "rwxr-x---", "77777777777777777777777"}) {
        expect_refused("storage_mode_mask", text);
    }
    EXPECT_EQ(configuration->storage_mode_mask, std::optional<mode_t>(022));
}

TEST_F(WriterConfigurationTest, StorageModeMaskFromTheFileWithBlanksAroundTheValue) {
    const std::string path = directory.write_file("mask.conf", "storage_mode_mask =  027  \n");
    ASSERT_TRUE(configuration->parse_file(path));
    EXPECT_EQ(configuration->storage_mode_mask, std::optional<mode_t>(027));
    EXPECT_EQ(capture.count("CONFIGURATION: option [storage_mode_mask] is set to [027]"), 1u);
}

TEST_F(WriterConfigurationTest, TimerForms) {
    EXPECT_TRUE(configuration->parse_args("storage_cleanup_timer=30s"));
    EXPECT_EQ(configuration->storage_cleanup_timer, 30000000u);
    EXPECT_TRUE(configuration->parse_args("storage_cleanup_timer=5ns"));
    EXPECT_EQ(configuration->storage_cleanup_timer, 5u);
    EXPECT_TRUE(configuration->parse_args("storage_cleanup_timer=1500"));
    EXPECT_EQ(configuration->storage_cleanup_timer, 1500u);
    expect_refused("storage_cleanup_timer", "30 s");
    expect_refused("storage_cleanup_timer", "1w");
}

TEST_F(WriterConfigurationTest, UnparsableHostLeavesTransferDisabled) {
    expect_refused("statistic_transfer_host", "collector");
    EXPECT_FALSE(configuration->statistic_transfer_enabled);
    EXPECT_EQ(configuration->statistic_transfer_host, "");
}

TEST_F(WriterConfigurationTest, TransferSwitchedOffAfterTheHostStaysOff) {
    EXPECT_TRUE(configuration->parse_args(
        "statistic_transfer_host=10.0.0.9:7000,statistic_transfer_enabled=false"));
    EXPECT_FALSE(configuration->statistic_transfer_enabled);
    EXPECT_EQ(configuration->statistic_transfer_host, "10.0.0.9");
    EXPECT_EQ(configuration->statistic_transfer_port, 7000);
}

TEST_F(WriterConfigurationTest, TransferSwitchedOffBeforeTheHostIsOverridden) {
    EXPECT_TRUE(configuration->parse_args(
        "statistic_transfer_enabled=false,statistic_transfer_host=10.0.0.9:7000"));
    EXPECT_TRUE(configuration->statistic_transfer_enabled);
}

TEST_F(WriterConfigurationTest, HostListInArgsNeedsEscapedCommas) {
    EXPECT_TRUE(configuration->parse_args(
        "statistic_transfer_host=10.0.0.1:5000-5002,,10.0.0.2:6000,port=9"));
    EXPECT_EQ(configuration->statistic_transfer_host, "10.0.0.1");
    EXPECT_EQ(configuration->statistic_transfer_port, 5000);
    EXPECT_EQ(configuration->port, 9);
    EXPECT_EQ(capture.count("CONFIGURATION: option [statistic_transfer_host] is set to "
                            "[10.0.0.1:5000-5002,10.0.0.2:6000]"),
              1u);
}

TEST_F(WriterConfigurationTest, DoubledCommaKeepsACommaInTheStoragePath) {
    EXPECT_TRUE(configuration->parse_args("storage=/srv/a,,b,write_media=false"));
    EXPECT_EQ(configuration->storage, "/srv/a,b");
    EXPECT_FALSE(configuration->write_media);
}

TEST_F(WriterConfigurationTest, RepeatedKeyLaterWins) {
    const std::string path = directory.write_file("repeat.conf", "port = 1\nport = 2\n");
    EXPECT_TRUE(configuration->parse_file(path));
    EXPECT_EQ(configuration->port, 2);
    EXPECT_TRUE(configuration->parse_args("port=3,port=4"));
    EXPECT_EQ(configuration->port, 4);
}

TEST_F(WriterConfigurationTest, ArgsOverrideTheFile) {
    const std::string path = directory.write_file(
        "writer.conf", "port = 1\nstorage = /from/file\nwrite_media = false\n");
    ASSERT_TRUE(configuration->parse_file(path));
    ASSERT_TRUE(configuration->parse_args("port=2,storage=/from/args"));
    EXPECT_EQ(configuration->port, 2);
    EXPECT_EQ(configuration->storage, "/from/args");
    EXPECT_FALSE(configuration->write_media);
    EXPECT_EQ(capture.texts(Level::SYSTEM),
              (Texts{"CONFIGURATION: reading from file [" + path + "]",
                     "CONFIGURATION: option [port] is set to [1]",
                     "CONFIGURATION: option [storage] is set to [/from/file]",
                     "CONFIGURATION: option [write_media] is set to [false]",
                     "CONFIGURATION: reading from args: port=2,storage=/from/args",
                     "CONFIGURATION: option [port] is set to [2]",
                     "CONFIGURATION: option [storage] is set to [/from/args]"}));
}

TEST_F(WriterConfigurationTest, BadValueStopsTheFileButEarlierKeysStay) {
    const std::string path =
        directory.write_file("bad.conf", "port = 1\nstorage_cleanup_timer = 30 s\nport = 2\n");
    EXPECT_FALSE(configuration->parse_file(path));
    EXPECT_EQ(configuration->port, 1);
    EXPECT_EQ(capture.texts(Level::ERROR),
              (Texts{"CONFIGURATION: failed to set option [storage_cleanup_timer] to [30 s]: "
                     "unexpected value format"}));
}

TEST(CleanupParsersTest, ThresholdKeepsThePlainNumberOnARefusedSuffix) {
    long double threshold = 1;
    EXPECT_FALSE(try_parse_cleanup_threshold("10 GiB", threshold));
    EXPECT_EQ(threshold, 10.0L);
    threshold = 1;
    EXPECT_FALSE(try_parse_cleanup_threshold("", threshold));
    EXPECT_FALSE(try_parse_cleanup_threshold("%", threshold));
    EXPECT_FALSE(try_parse_cleanup_threshold("1e999999", threshold));
    EXPECT_FALSE(try_parse_cleanup_threshold("nan", threshold));
    EXPECT_FALSE(try_parse_cleanup_threshold("inf", threshold));
    EXPECT_EQ(threshold, 1.0L);
    EXPECT_FALSE(try_parse_cleanup_threshold("1e4930T", threshold));
    EXPECT_EQ(threshold, 1e4930L);
}

TEST(SocketBytesParserTest, TakesBytesAndTheSizeSuffixes) {
    std::uint64_t bytes = 1;
    EXPECT_TRUE(try_parse_socket_bytes("0", bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(try_parse_socket_bytes("65536", bytes));
    EXPECT_EQ(bytes, 65536u);
    EXPECT_TRUE(try_parse_socket_bytes("1.5K", bytes));
    EXPECT_EQ(bytes, 1536u);
    EXPECT_TRUE(try_parse_socket_bytes("32 mb", bytes));
    EXPECT_EQ(bytes, 33554432u);
    EXPECT_TRUE(try_parse_socket_bytes("2147483647", bytes));
    EXPECT_EQ(bytes, 2147483647u);
}

TEST(SocketBytesParserTest, RefusesSignsPercentagesAndWhatTheSystemCannotTake) {
    for (const char* text :
         {"-1", "-0", "0%", "50%", "2G", "2147483648", "1T", "32 MiB", "", "x"}) {
        std::uint64_t bytes = 7;
        EXPECT_FALSE(try_parse_socket_bytes(text, bytes)) << text;
        EXPECT_EQ(bytes, 7u) << text;
    }
}

TEST(ModeMaskParserTest, LeavesOutAloneWhenRefused) {
    for (const char* text : {"", " 027", "027 ", "9", "01000", "0777x"}) {
        mode_t mask = 0123;
        EXPECT_FALSE(try_parse_mode_mask(text, mask)) << text;
        EXPECT_EQ(mask, 0123u) << text;
    }
}

TEST(CleanupParsersTest, NamesLeaveOutAloneWhenRefused) {
    cleanup_algo algo = cleanup_algo::DU;
    EXPECT_FALSE(try_parse_cleanup_algo("", algo));
    EXPECT_EQ(algo, cleanup_algo::DU);
    cleanup_policy policy = cleanup_policy::MINUTE;
    EXPECT_FALSE(try_parse_cleanup_policy(" day", policy));
    EXPECT_EQ(policy, cleanup_policy::MINUTE);
}

TEST_F(WriterConfigurationTest, AllowedSourcesAreParsed) {
    EXPECT_TRUE(configuration->allowed_sources.empty());
    ASSERT_TRUE(configuration->parse_option("allowed_sources", "127.0.0.1/32, 10.1.0.0/16"));
    EXPECT_EQ(configuration->allowed_sources.networks().size(), 2u);
    EXPECT_TRUE(configuration->allowed_sources.allows(0x7F000001));
    EXPECT_TRUE(configuration->allowed_sources.allows(0x0A01FFFF));
    EXPECT_FALSE(configuration->allowed_sources.allows(0x7F000002));
    EXPECT_EQ(capture.texts(Level::SYSTEM),
              (Texts{"CONFIGURATION: option [allowed_sources] is set to [127.0.0.1/32, "
                     "10.1.0.0/16]"}));
}

TEST_F(WriterConfigurationTest, AllowedSourcesWithoutAValueAllowEverySource) {
    ASSERT_TRUE(configuration->parse_args("allowed_sources=127.0.0.1"));
    ASSERT_TRUE(configuration->parse_args("allowed_sources="));
    EXPECT_TRUE(configuration->allowed_sources.empty());
    EXPECT_TRUE(capture.texts(Level::WARNING).empty());
    EXPECT_EQ(capture.count("CONFIGURATION: flag [allowed_sources] applied"), 1u);
}

TEST_F(WriterConfigurationTest, RefusedAllowedSourcesNameTheBadItem) {
    ASSERT_TRUE(configuration->parse_option("allowed_sources", "192.0.2.7"));
    capture.clear();
    EXPECT_FALSE(configuration->parse_option("allowed_sources", "127.0.0.1, 10.0.0.0/33"));
    EXPECT_EQ(capture.texts(Level::ERROR),
              (Texts{"CONFIGURATION: failed to set option [allowed_sources] to [127.0.0.1, "
                     "10.0.0.0/33]: unexpected value format in item [10.0.0.0/33]"}));
    ASSERT_EQ(configuration->allowed_sources.networks().size(), 1u);
    EXPECT_TRUE(configuration->allowed_sources.allows(0xC0000207));
}

TEST_F(WriterConfigurationTest, CatalogTakesBothFormsAndIsOffWithoutAValue) {
    EXPECT_EQ(configuration->catalog, "");
    ASSERT_TRUE(configuration->parse_args("catalog=sqlite:catalog.sqlite"));
    EXPECT_EQ(configuration->catalog, "sqlite:catalog.sqlite");
    ASSERT_TRUE(configuration->parse_option("catalog", "postgresql://qm@%2Frun%2Fpostgresql/qm"));
    EXPECT_EQ(configuration->catalog, "postgresql://qm@%2Frun%2Fpostgresql/qm");
    ASSERT_TRUE(configuration->parse_args("catalog="));
    EXPECT_EQ(configuration->catalog, "");
    EXPECT_TRUE(capture.texts(Level::WARNING).empty());
}

TEST_F(WriterConfigurationTest, RefusedCatalogsNameTheKeyAndWhy) {
    const std::pair<const char*, const char*> refused[] = {
        {"mysql://qm@host/qm",
         "catalogue: \"mysql://qm@host/qm\" is neither sqlite:PATH nor a postgresql:// URI"},
        {"sqlite:", "catalogue: \"sqlite:\" names no file"},
        {"postgresql://qm:secret@host/qm",
         "catalogue: the PostgreSQL URI holds a password; put it in a password file (PGPASSFILE "
         "or ~/.pgpass) instead"},
    };
    ASSERT_TRUE(configuration->parse_option("catalog", "sqlite:kept.sqlite"));
    for (const auto& [value, reason] : refused) {
        capture.clear();
        EXPECT_FALSE(configuration->parse_option("catalog", value)) << value;
        EXPECT_EQ(capture.texts(Level::ERROR),
                  (Texts{"CONFIGURATION: failed to set option [catalog] to [" + std::string(value) +
                         "]: " + reason}));
        EXPECT_EQ(configuration->catalog, "sqlite:kept.sqlite");
    }
}

TEST_F(WriterConfigurationTest, RefusedAllowedSourcesStopTheFile) {
    const std::string path = directory.write_file(
        "sources.conf", "port = 5\nallowed_sources = 127.0.0.1,, 10.0.0.1\nstorage = x\n");
    EXPECT_FALSE(configuration->parse_file(path));
    EXPECT_EQ(configuration->storage, "");
    EXPECT_EQ(capture.count("CONFIGURATION: failed to set option [allowed_sources] to [127.0.0.1,, "
                            "10.0.0.1]: unexpected value format in item []"),
              1u);
}

// Random texts for `allowed_sources`: mixes of the characters a list is made of and any other
// byte, and valid lists with a few bytes changed, dropped or added.
class RandomSourceLists {
public:
    std::string next() { return m_random() % 2 == 0 ? random_mix() : mutated_list(); }

private:
    std::string random_mix() {
        static constexpr std::string_view LIST_CHARACTERS = "0123456789./, ";
        std::string text(m_random() % 40, ' ');
        for (char& c : text) {
            c = m_random() % 8 == 0 ? static_cast<char>(m_random() % 256)
                                    : LIST_CHARACTERS[m_random() % LIST_CHARACTERS.size()];
        }
        return text;
    }

    std::string mutated_list() {
        std::string text;
        const std::size_t items = 1 + m_random() % 4;
        for (std::size_t i = 0; i < items; ++i) {
            text += (i == 0 ? "" : ", ") + std::to_string(m_random() % 256) + "." +
                    std::to_string(m_random() % 256) + "." + std::to_string(m_random() % 256) +
                    "." + std::to_string(m_random() % 256);
            if (m_random() % 2 == 0) {
                text += "/" + std::to_string(m_random() % 33);
            }
        }
        for (std::size_t changes = m_random() % 4; changes > 0 && !text.empty(); --changes) {
            const std::size_t at = m_random() % text.size();
            switch (m_random() % 3) {
                case 0:
                    text[at] = static_cast<char>(m_random() % 256);
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                default:
                    text.insert(at, 1, "0123456789./, "[m_random() % 14]);
                    break;
            }
        }
        return text;
    }

    std::mt19937 m_random{20240611};
};

// True when every item of the accepted `text` is an address inet_pton takes, with an optional
// prefix of 0 to 32: the parser is no looser than the system's own.
bool items_are_strict(const std::string& text) {
    std::vector<std::string> items;
    utils::str::split(text, ',', items);
    for (const std::string& raw : items) {
        const std::string item = utils::str::trim_left(utils::str::trim_right(raw));
        const std::size_t slash = item.find('/');
        in_addr address{};
        if (::inet_pton(AF_INET, item.substr(0, slash).c_str(), &address) != 1) {
            return false;
        }
        if (slash != std::string::npos) {
            const std::string prefix = item.substr(slash + 1);
            if (prefix.empty() || prefix.size() > 2 ||
                prefix.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(prefix) > 32) {
                return false;
            }
        }
    }
    return true;
}

TEST_F(WriterConfigurationTest, RandomAllowedSourcesAreTakenOrRefusedWithOneError) {
    RandomSourceLists texts;
    std::mt19937 addresses(7);
    std::size_t accepted = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string text = texts.next();
        capture.clear();
        if (configuration->parse_option("allowed_sources", text)) {
            ++accepted;
            EXPECT_TRUE(capture.texts(Level::ERROR).empty()) << text;
            EXPECT_TRUE(text.find_first_not_of(" \t\n\v\f\r") == std::string::npos ||
                        items_are_strict(text))
                << text;
            net::SourceFilter again;
            std::string error;
            ASSERT_TRUE(net::SourceFilter::try_parse(text, again, error)) << text;
            const net::SourceFilter& filter = configuration->allowed_sources;
            for (const net::SourceFilter::Network& network : filter.networks()) {
                EXPECT_TRUE(filter.allows(network.address)) << text;
                EXPECT_TRUE(again.allows(network.address | ~network.mask)) << text;
            }
            for (int probe = 0; probe < 16; ++probe) {
                const std::uint32_t address = addresses();
                EXPECT_EQ(filter.allows(address), again.allows(address)) << text;
            }
            continue;
        }
        const std::vector<std::string> errors = capture.texts(Level::ERROR);
        ASSERT_EQ(errors.size(), 1u) << text;
        const std::string prefix = "CONFIGURATION: failed to set option [allowed_sources] to [" +
                                   text + "]: unexpected value format in item [";
        ASSERT_EQ(errors[0].substr(0, prefix.size()), prefix) << errors[0];
        ASSERT_EQ(errors[0].back(), ']') << errors[0];
        const std::string item =
            errors[0].substr(prefix.size(), errors[0].size() - prefix.size() - 1);
        EXPECT_EQ(item.find(','), std::string::npos) << errors[0];
        EXPECT_NE(text.find(item), std::string::npos) << errors[0];
        net::SourceFilter alone;
        std::string error;
        EXPECT_TRUE(item.empty() || !net::SourceFilter::try_parse(item, alone, error)) << item;
    }
    // Both outcomes are exercised: the generator is fixed, so these counts are too.
    EXPECT_EQ(accepted, 1795u);
}

}  // namespace
}  // namespace qm::recorder
