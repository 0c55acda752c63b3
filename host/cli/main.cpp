// boatsim: the boat's firmware, built for the host, sailing on the virtual board.
// stdout carries the bytes the boat sends on its serial link and nothing else; everything else
// goes to stderr.
#include <CLI/CLI.hpp>

#include "campaign_command.h"
#include "check_command.h"
#include "parse_error.h"
#include "run_command.h"

int main(int argc, char **argv) {
    CLI::App app{
        "Runs the boat's firmware on a virtual board: the wind vane, sail servo, turntable "
        "motor, accelerometer, battery and the remote peer on the serial link. stdout carries "
        "the bytes the boat sends; everything else goes to stderr.",
        "boatsim"};
    cli::RunOptions run;
    cli::add_run_options(app, run);
    cli::CampaignCommand campaign;
    cli::add_campaign_command(app, campaign);
    cli::CheckCommand check;
    cli::add_check_command(app, check);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const CLI::App &scope = campaign.command->parsed() ? *campaign.command
                                : check.command->parsed()  ? *check.command
                                                           : app;
        return cli::parse_failure(app, scope, e);
    }
    if (check.command->parsed())
        return cli::check_command(check);
    if (campaign.command->parsed())
        return cli::campaign_command(app, campaign);
    return cli::run_command(run, argc, argv);
}
