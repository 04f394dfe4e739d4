#include "groups.h"
#include "harness.h"

static const HGroup groups[] = {
    {"core", group_core},
    {"last_error", group_last_error},
    {"settings", group_settings},
    {"settings_unwritable", group_settings_unwritable},
    {"permissions", group_permissions},
    {"permissions_x", group_permissions_x},
    {"report", group_report},
    {"listener", group_listener},
    {"events", group_events},
    {"junk", group_junk},
    {"approvals", group_approvals},
    {"cli_host", group_cli_host},
    {"cli_info", group_cli_info},
    {"account", group_account},
    {"contacts", group_contacts},
    {"profile", group_profile},
    {"cli_connect", group_cli_connect},
    {"session_video", group_session_video},
    {"session_approval", group_session_approval},
    {"session_ends", group_session_ends},
    {"session_queues", group_session_queues},
    {"session_args", group_session_args},
    {"session_x11", group_session_x11},
    {"rendezvous", group_rendezvous},
    {"files_transfers", group_files_transfers},
    {"files_fs", group_files_fs},
    {"files_view_only", group_files_view_only},
    {"files_free", group_files_free},
    {"files_free_stops", group_files_free_stops},
    {"files_host_ends", group_files_host_ends},
    {"rendezvous_servers", group_rendezvous_servers},
};

int main(int argc, char **argv) { return h_main(argc, argv, groups, sizeof groups / sizeof groups[0]); }
