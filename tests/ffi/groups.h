/* The groups of the C test program; each runs in its own process (see main.c). */
#ifndef QL_TEST_GROUPS_H
#define QL_TEST_GROUPS_H

void group_core(void);
void group_last_error(void);
void group_settings(void);
void group_settings_unwritable(void);
void group_permissions(void);
void group_permissions_x(void);
void group_report(void);
void group_listener(void);
void group_events(void);
void group_junk(void);
void group_approvals(void);
void group_disconnect(void);
void group_prompts_left(void);
void group_attempts(void);
void group_silent(void);
void group_cli_host(void);
void group_cli_info(void);
void group_cli_no_display(void);
void group_account(void);
void group_contacts(void);
void group_profile(void);
void group_profile_rendezvous(void);
void group_cli_connect(void);
void group_cli_first_session(void);
void group_cli_host_error(void);
void group_session_video(void);
void group_session_ipv6(void);
void group_session_approval(void);
void group_session_ends(void);
void group_session_queues(void);
void group_session_args(void);
void group_session_x11(void);
void group_session_keyframe(void);
void group_session_trust(void);
void group_rendezvous(void);
void group_files_transfers(void);
void group_files_fs(void);
void group_files_view_only(void);
void group_files_free(void);
void group_connect_by_id(void);
void group_connect_by_id_relay(void);
void group_connect_by_id_free(void);
void group_known_hosts(void);
void group_rendezvous_trust(void);
void group_files_free_stops(void);
void group_files_host_ends(void);
void group_files_before_start(void);
void group_clipboard_files(void);
/* The rendezvous server program on 127.0.0.1:port (0: any) with its log on its output, and its
 * port (0 when it did not start); stopped with SIGTERM. */
#include "harness.h"
int rendezvous_server_start(HChild *child, int port, const char *state);
void rendezvous_server_stop(HChild *child);
void group_rendezvous_servers(void);

#endif
