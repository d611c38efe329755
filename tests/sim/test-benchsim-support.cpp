/*
 * Helpers for the simulator tests: hex text and little-endian decoding, a frame scanner, a
 * pseudo-terminal client, temporary directories, a meter on its own line, and option parsing. A
 * request goes out through request_frame and send; collect polls and reads the raw bytes, and
 * read_reply runs them through find_frames until an accepted reply appears. The fixture
 * constructor builds the meter, then its line, then attaches the client; the destructor undoes
 * them in reverse order.
 */
#include "test-benchsim-support.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "sim/sim-run.h"

// Reads two hex digits at a time and skips spaces, so "56 80" gives 0x56, 0x80; a pair that sscanf
// cannot read leaves v at 0 and adds a 0 byte.
bytes_t hex(const char *text)
{
    bytes_t out;
    const char *p = text;
    while (*p)
    {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        unsigned v = 0;
        sscanf(p, "%2x", &v);
        out.push_back((uint8_t) v);
        p += 2;
    }
    return out;
}

uint16_t le16(const uint8_t *p) { return (uint16_t) (p[0] + 256 * p[1]); }
int16_t les16(const uint8_t *p) { return (int16_t) le16(p); }
// Built from two 16-bit halves, so bytes 01 00 02 00 give 1 + 65536 × 2 = 131073.
uint32_t le32(const uint8_t *p) { return (uint32_t) le16(p) + 65536u * le16(p + 2); }
int32_t les32(const uint8_t *p) { return (int32_t) le32(p); }
uint64_t le64(const uint8_t *p) { return (uint64_t) le32(p) + ((uint64_t) le32(p + 4) << 32); }

std::vector<found_frame_t> find_frames(const bytes_t &in)
{
    std::vector<found_frame_t> out;
    size_t i = 0;
    // Twelve bytes frame the data: 0x68, six address bytes, 0x68 at +7, control at +8, length at
    // +9, then the data, checksum and 0x16. A mismatch moves on by one byte to find the next
    // start.
    while (i + 12 <= in.size())
    {
        if (in[i] != 0x68 || in[i + 7] != 0x68)
        {
            i++;
            continue;
        }
        size_t len = in[i + 9];
        // A length that runs past the end of the buffer is treated as a false start, not as a
        // frame.
        if (i + len + 12 > in.size())
        {
            i++;
            continue;
        }
        // The 8-bit sum covers the first 0x68 through the last data byte (len + 10 bytes). A frame
        // with a bad sum is still returned, and scanning resumes after it.
        unsigned sum = 0;
        for (size_t k = 0; k < len + 10; k++)
            sum += in[i + k];
        found_frame_t f;
        f.control = in[i + 8];
        f.data.assign(in.begin() + (long) i + 10, in.begin() + (long) (i + 10 + len));
        f.checksum_ok = (uint8_t) sum == in[i + 10 + len] && in[i + 11 + len] == 0x16;
        f.offset = i;
        out.push_back(f);
        i += len + 12;
    }
    return out;
}

test_client_t::~test_client_t()
{
    close_fd();
}

bool test_client_t::open_path(const std::string &path)
{
    close_fd();
    // The descriptor is non-blocking because collect waits with poll. Raw mode passes the bytes
    // unaltered, and the flush drops anything left over from before.
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIFLUSH);
    return true;
}

void test_client_t::close_fd()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void test_client_t::send(const bytes_t &b)
{
    ssize_t w = write(fd, b.data(), b.size());
    (void) w;
}

static double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bytes_t test_client_t::collect(int first_ms, int quiet_ms, int *bursts, int burst_gap_ms)
{
    bytes_t out;
    int groups = 0;
    double last = -1.0;
    for (;;)
    {
        struct pollfd pf = {fd, POLLIN, 0};
        // The wait is first_ms until any byte arrives and quiet_ms after that. With quiet_ms 0,
        // collection stops as soon as nothing more is pending.
        int r = poll(&pf, 1, out.empty() ? first_ms : quiet_ms);
        if (r <= 0)
            break;
        uint8_t buf[512];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
        {
            eof_seen = 1;
            break;
        }
        double t = now_ms();
        // Reads at 0, 10 and 70 ms with a 40 ms gap count as two bursts.
        if (last < 0.0 || t - last >= burst_gap_ms)
            groups++;
        last = t;
        out.insert(out.end(), buf, buf + n);
    }
    if (bursts)
        *bursts = groups;
    return out;
}

static bytes_t accepted_reply(const bytes_t &in)
{
    for (const found_frame_t &f : find_frames(in))
        if (f.checksum_ok && f.control == 0x23 && f.data.size() >= 2 && (f.data[1] & 0x80))
            return f.data;
    return {};
}

// Read until an accepted reply is complete, or nothing more comes.
static bytes_t read_reply(test_client_t &c, int first_ms)
{
    bytes_t in = c.collect(first_ms, 0);
    // Up to 50 more 250 ms collections are made; the first one that brings nothing ends the wait.
    for (int i = 0; i < 50 && !in.empty(); i++)
    {
        bytes_t r = accepted_reply(in);
        if (!r.empty())
            return r;
        bytes_t more = c.collect(250, 0);
        if (more.empty())
            break;
        in.insert(in.end(), more.begin(), more.end());
    }
    return accepted_reply(in);
}

bytes_t test_client_t::ask(const char *request_hex, int first_ms)
{
    send(hex(request_hex));
    return read_reply(*this, first_ms);
}

double s6502_field(const bytes_t &reply, int k)
{
    // Field k is five bytes from offset 2 + 5k. For example, 01 00 00 12 34 gives -1234.
    const uint8_t *p = &reply[2 + 5 * (size_t) k];
    double v = 0;
    for (int i = 1; i <= 4; i++)
        v = v * 100 + (p[i] >> 4) * 10 + (p[i] & 0x0F);
    return p[0] & 1 ? -v : v;
}

std::string make_temp_dir()
{
    char name[] = "/tmp/benchsim-test-XXXXXX";
    char *d = mkdtemp(name);
    return d ? d : "";
}

void remove_tree(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d))
    {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        // lstat means a link to a directory is unlinked rather than followed. The directory itself
        // is removed only after its contents.
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(p);
        else
            unlink(p.c_str());
    }
    closedir(d);
    rmdir(dir.c_str());
}

meter_on_line_t::meter_on_line_t(const char *profile, const char *line_settings, unsigned seed)
{
    dir = make_temp_dir();
    sim_hidden_errors_t errors = {};
    if (seed != 0)
        errors = sim_meter_draw_errors(seed, 1, sim_error_limits_t{2.0, 0.3, 300.0});
    meter.reset(new sim_meter_t(1, sim_meter_find_profile(profile), errors, &bench, 0.0, 1));
    sim_line_settings_t s = sim_line_default_settings();
    std::string m;
    // If a setting is refused, no line is made and ok stays false; the destructor then skips
    // stopping the line.
    for (const std::string &item : sim_split(line_settings, ','))
        if (sim_line_apply_setting(&s, item, &m) != 0)
            return;
    line.reset(new sim_line_t("meter-1", dir + "/meter-1", meter.get(), s));
    if (line->open_line() != 0)
        return;
    line->start();
    ok = client.open_path(dir + "/meter-1");
}

meter_on_line_t::~meter_on_line_t()
{
    // The client closes before the line stops.
    client.close_fd();
    if (line)
        line->stop();
    remove_tree(dir);
}

bytes_t request_frame(const bytes_t &data)
{
    // The length goes at index 13. The checksum starts at index 4, the first 0x68, skipping the
    // 0xFE preamble, the same span that find_frames sums.
    static const uint8_t head[14] = {0xFE, 0xFE, 0xFE, 0xFE, 0x68, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x68, 0x23, 0};
    bytes_t f(head, head + 14);
    f[13] = (uint8_t) data.size();
    for (uint8_t b : data)
        f.push_back(b);
    unsigned sum = 0;
    for (size_t i = 4; i < f.size(); i++)
        sum += f[i];
    f.push_back((uint8_t) sum);
    f.push_back(0x16);
    return f;
}

bytes_t ask_data(test_client_t &c, const bytes_t &data)
{
    c.send(request_frame(data));
    return read_reply(c, 2000);
}

bool apply_source_settings(const std::string &items, sim_source_options_t *o, sim_line_settings_t *s)
{
    std::string m;
    for (const std::string &item : sim_split(items, ','))
    {
        bool handled = false;
        // An item the source handles also goes to the line only when sim_setting_for_both says so.
        // An item the source does not handle goes to the line alone.
        if (sim_source_apply_setting(o, item, &handled, &m) != 0
            || ((!handled || sim_setting_for_both(item)) && sim_line_apply_setting(s, item, &m) != 0))
            return false;
    }
    return true;
}

bool wait_for_bench(bench_state_t &bench, const std::function<bool(const bench_values_t &)> &done)
{
    // 400 checks 20 ms apart bound the wait at about 8 s.
    for (int i = 0; i < 400; i++)
    {
        if (done(bench.get()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int parse_sim_options(std::vector<std::string> args, sim_options_t *o, std::string *message)
{
    // "benchsim" stands in as argv[0]. The argv pointers point into args' own strings, which
    // outlive the call, and the options are reset first so each call starts from the defaults.
    args.insert(args.begin(), "benchsim");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    *o = sim_default_options();
    return sim_parse_options((int) argv.size(), argv.data(), o, message);
}
