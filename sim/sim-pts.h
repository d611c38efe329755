// The virtual three-phase test systems that are source and reference meter
// in one: the PTS3.3 with its SCPI-style command language and the PTS3.3C
// with its short mnemonics. Both take one ASCII command per line (ending in
// a line feed) and answer queries with ASCII text ending in one line feed.
//
// What the two share lives in sim_pts_bench_t: the line splitter, the
// completion and error bookkeeping and the text faults (garbage). The
// source model itself (staged settings, busy time, drift, reference
// readings with their scatter) is every bench's: sim_source_t.
// Each model is one unit (sim-pts3_3.cpp, sim-pts3_3c.cpp) with its command
// table and reply forms.
#ifndef SIM_PTS_H
#define SIM_PTS_H

#include <string>
#include <vector>

#include "sim/sim-source.h"

class sim_pts_bench_t : public sim_source_t
{
public:
    sim_pts_bench_t(const char *model, bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;

protected:
    // Handle one command line (without its line feed). Returns 1 and sets
    // *reply (without terminator) for a query, 0 for a command, -1 for a
    // line the bench does not understand.
    virtual int handle(const std::string &line, double now, std::string *reply) = 0;
    // The model's error text for one queued error, and for none.
    virtual std::string error_reply(bool error) const = 0;

    // Error queue: a command the bench refused adds one; the error query
    // takes one off.
    std::string take_error();
    void clear_errors() { errors_ = 0; }

private:
    void note_line(const std::string &line, const char *why);
    std::string junk();

    std::string partial_;            // bytes of the line being received
    bool overflow_ = false;          // the line being received outgrew the buffer
    int errors_ = 0;
};

// The PTS3.3: one voltage, current and angle for all phases; CURR1..3
// switch the phases' currents; RUN and STOP switch the output.
class sim_pts3_3_t : public sim_pts_bench_t
{
public:
    sim_pts3_3_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

protected:
    int handle(const std::string &line, double now, std::string *reply) override;
    std::string error_reply(bool error) const override;
};

// The PTS3.3C: per-phase values entered by U, I, W, PH and FRQ take effect
// with SET (which also switches the output on); OFF switches the output
// off, OFF3 the currents.
class sim_pts3_3c_t : public sim_pts_bench_t
{
public:
    sim_pts3_3c_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

protected:
    int handle(const std::string &line, double now, std::string *reply) override;
    std::string error_reply(bool error) const override;

private:
    int handle_one(const std::string &command, double now, std::string *reply);
    sim_source_settings_t entered_;       // values entered, in force at the next SET
};

#endif
