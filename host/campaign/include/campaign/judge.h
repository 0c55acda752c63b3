// The boat's invariants on the link, the servo and the motor, judged from observations alone:
// the characters sent and received, the accelerometer's chip select and SPI words, the servo's
// edges, and what its probes say of the vane, the battery and the motor at the moment. The
// virtual board's checker feeds it from the chip's models; a logic-analyser capture feeds it from
// decoded wires. Where the moment the firmware looked at something cannot be seen, the judge
// takes the window of moments the pass structure on the link and the bus leaves open, and
// accepts exactly what the law gives over it.
#ifndef CAMPAIGN_JUDGE_H
#define CAMPAIGN_JUDGE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "campaign/verdict.h"
#include "vchip/time.h"

namespace campaign {

// What the judge asks of whoever feeds it, about the moment of the observation it is handling.
class JudgeProbes {
  public:
    virtual ~JudgeProbes() = default;
    // The vane's position in encoder counts, from any fixed origin, now.
    virtual long vane_position() = 0;
    // The least and greatest positions from `from` (at `at_from`) to `to` (at `at_to`).
    virtual void vane_range(vchip::Time from, long at_from, vchip::Time to, long at_to, long &lo,
                            long &hi) = 0;
    // The values a battery line may carry for a pass whose burst ended at `cs_rise`; none: any
    // value, only the line's form is judged.
    virtual std::optional<std::vector<int>> battery_values(vchip::Time cs_rise) = 0;
    // Whether the servo period from `rise` to `next_rise`, high until `fall`, shows `compare`
    // of the timer's 65536 ticks.
    virtual bool servo_shows(vchip::Time rise, vchip::Time fall, vchip::Time next_rise,
                             uint32_t compare) = 0;
    // Whether the motor shows `direction` and a speed of `duty_pct` at `freq_hz` (0: constant).
    virtual bool motor_shows(bool direction, double duty_pct, double freq_hz) = 0;
    // What the motor shows now, for a report.
    virtual std::string motor_seen() = 0;
    // The motor's PWM frequency at the chip's clock.
    virtual double motor_hz() = 0;
};

class Judge {
  public:
    // A steering command as the motor shows it; kNoCommand is the state before any, kAnyCommand
    // one that came before the observations began.
    static constexpr int kNoCommand = 1000, kAnyCommand = 1001;

    // `joined_late`: the observations start after homing, in the loop; they are judged from the
    // first whole pass on.
    Judge(JudgeProbes &probes, bool joined_late = false);
    Judge(const Judge &) = delete;
    Judge &operator=(const Judge &) = delete;

    // The levels the observations start from.
    void start(vchip::Time now, bool index_high, bool cs_low);

    void index_level(vchip::Time now, bool level);
    void transmitted(vchip::Time start, vchip::Time end, uint8_t byte);
    // A byte received at the boat; `good` is false for one with a framing error or noise.
    void received(vchip::Time start, vchip::Time done, uint8_t data, bool good);
    void chip_select(vchip::Time now, bool level);
    // A frame whose first clock edge came at `start`.
    void spi_frame(vchip::Time start, uint8_t mosi, uint8_t miso);
    void servo_edge(vchip::Time now, bool level);
    // Time has come to `now` with nothing seen: a command's byte may have settled.
    void settle(vchip::Time now);
    // What only the end can tell: a link that fell silent, the last command.
    void finish(vchip::Time now);

    void fail(const char *invariant, vchip::Time t, std::string seen, std::string expected);
    // Invariants whose breaking is not counted: the observations cannot show them.
    void ignore(std::vector<std::string> invariants) { ignored_ = std::move(invariants); }
    // The vane's index is not observed: homing cannot be judged and the zero is not known.
    void without_index() { index_watched_ = false; }
    const std::optional<Verdict> &violation() const { return violation_; }
    const std::string &link_bytes() const { return link_bytes_; }
    // Keep no copy of the link's bytes, only their count: memory flat in the observations'
    // length.
    void forget_link_bytes() { keep_link_bytes_ = false; }
    uint64_t passes() const { return passes_; }
    // The pass judging began with when the observations joined late (0: not yet, or not late).
    uint64_t first_judged_pass() const { return first_judged_pass_; }
    vchip::Time first_judged_at() const { return first_judged_at_; }

    // The one command the motor stands at, settled, and since when; false while a byte is in
    // flight or more than one command may stand.
    bool settled_command(int &command, vchip::Time &since) const;

  private:
    // Duty cycles in whole percent as a set, one bit each; bit 0 is no pulse at all.
    using DutySet = uint16_t;
    // One pass of the loop, known from its accelerometer burst.
    struct Pass {
        vchip::Time vane_from = 0;  // the wind is read between this and cs_fall
        vchip::Time cs_fall = 0, cs_rise = 0;
        vchip::Time line_start = vchip::kNever;  // its battery line's first character
        DutySet wind = 0;                        // what the wind gives
        DutySet duties = 0;  // what the servo is given: the wind's, or the release
        uint32_t average = 0;
        bool release = false, release_known = true;
        int wind_lo = 0, wind_hi = 0;
    };
    static constexpr size_t kPassesKept = 8;

    // Link.
    void line_char(vchip::Time t, uint8_t byte);
    void line_started(vchip::Time t);
    void line_value(vchip::Time t, uint64_t value);
    std::string expected_values() const;

    // Passes.
    void pass_done(vchip::Time cs_fall, vchip::Time cs_rise, uint16_t z);
    const Pass *pass(uint64_t number) const;  // 1-based, if still kept
    DutySet wind_duties(Pass &p);
    std::string describe(uint64_t n, const Pass &q) const;

    // Servo.
    void servo_period(vchip::Time rise, vchip::Time fall, vchip::Time next_rise);

    // Motor.
    void settle_motor(vchip::Time now);
    void check_motor(vchip::Time now, const char *when);

    JudgeProbes &probes_;
    std::optional<Verdict> violation_;
    std::string link_bytes_;
    bool keep_link_bytes_ = true;
    uint64_t bytes_sent_ = 0;
    char last_byte_ = '\0';
    const bool joined_late_;
    std::vector<std::string> ignored_;

    // Homing: the vane's index and the count range the firmware may have zeroed at.
    vchip::Time index_rise_ = vchip::kNever;
    long index_rise_position_ = 0;
    bool homed_ = false, home_known_ = true, index_watched_ = true;
    long home_lo_ = 0, home_hi_ = 0;

    // Link.
    enum class LinkState { Greeting, Sync, Prefix, Digits, Cr, Lf, Broken };
    LinkState link_state_ = LinkState::Greeting;
    size_t text_pos_ = 0;
    uint64_t value_ = 0;
    int digits_ = 0;
    uint64_t lines_started_ = 0, lines_ended_ = 0;   // ended: its CR has gone out
    std::optional<std::vector<int>> line_expected_;  // the values the line may carry
    vchip::Time line_start_ = 0;
    vchip::Time greeting_end_ = vchip::kNever;
    vchip::Time last_tx_start_ = vchip::kNever, last_tx_end_ = 0, last_tx_length_ = 0;
    long position_at_last_tx_ = 0;
    // The receive callback is installed between the greeting's last character entering the
    // transmitter and the accelerometer's set-up.
    vchip::Time install_lo_ = vchip::kNever, install_hi_ = vchip::kNever;
    // Joined late: the passes before the first whole one are not counted against the lines.
    uint64_t first_judged_pass_ = 0;
    vchip::Time first_judged_at_ = vchip::kNever;

    // Passes.
    bool cs_low_ = false;
    vchip::Time cs_fall_ = 0, last_cs_rise_ = vchip::kNever;
    long position_at_cs_fall_ = 0, position_at_last_cs_rise_ = 0;
    vchip::Time vane_from_ = 0;  // where the vane window of the pass in progress starts
    long position_at_vane_from_ = 0;
    // The transaction's last frames: an analyser too slow for the chip select's short rise
    // between two transactions shows them as one, and the burst is then its last seven frames.
    struct Frame {
        vchip::Time start = 0;
        long position = 0;
        uint8_t mosi = 0, miso = 0;
    };
    uint64_t frames_ = 0;
    std::array<Frame, 7> recent_{};
    uint64_t passes_ = 0;
    std::array<Pass, kPassesKept> kept_{};
    std::array<uint32_t, 10> window_{};
    size_t window_next_ = 0, window_known_ = 10;  // slots whose value is known

    // Servo.
    vchip::Time servo_rise_ = vchip::kNever, servo_fall_ = vchip::kNever;

    // Motor: the commands it may show now, and a byte whose stop bit is still going.
    std::vector<int> motor_allowed_{kNoCommand};
    struct InFlight {
        vchip::Time settles;  // its stop bit's end
        int command;
        bool surely_taken;
    };
    std::optional<InFlight> in_flight_;
    bool motor_check_due_ = false;
    vchip::Time command_since_ = 0;  // since when motor_allowed_ has stood as it is
};

}  // namespace campaign

#endif
