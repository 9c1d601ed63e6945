# The layer table: which folders of the source tree each target's own sources
# may include from, as "folder/file.h". This is the one place that says it;
# talven_apply_layers() makes the build hold to it.
#
# Each row's target compiles against an include root in the build tree that
# holds links to its row's folders and nothing else, so an include that runs
# up (platform/ into core/, core/ into lifecycle/) or sideways (core/ into
# proxy/) names a file that is not there and fails to compile. A file added to
# a folder is seen wherever its folder is; a folder moved or added is one edit
# here. A row marked OPTIONAL names a target that some builds leave out (the
# fuzz targets, the suites); any other row must name a target that exists.
# Targets that are not rows (the test suites, the benchmarks, the host's
# entry point) see the rows of everything they link: tests see what they test.
#
#             target                          folders its sources may include
talven_layer(talven_platform_files            platform)
talven_layer(talven_platform                  platform)
talven_layer(talven_network_setup_path        platform)
talven_layer(talven_core                      core platform)
talven_layer(talven_proxy                     proxy platform)
talven_layer(talven_lifecycle                 lifecycle channel core proxy platform)
talven_layer(talven_channel                   channel core proxy platform)
talven_layer(talven_app                       app lifecycle channel core proxy platform)

# The tools: each sees its own folder and the layers it is built over.
talven_layer(talven_tool_support              tools/support)
talven_layer(talven-stand-in-core             tools/stand_in_core tools/support)
talven_layer(talvenctl                        tools/talvenctl channel core proxy platform)
talven_layer(talven_desktop_networksetup      tools/desktop_networksetup platform)
talven_layer(talven-networksetup-desktop      tools/desktop_networksetup platform)
talven_layer(talven-networksetup-kde          tools/desktop_networksetup platform)
talven_layer(talven_network_setup_path_desktop platform)
talven_layer(talven-fuzz-codec       OPTIONAL platform)

# What every suite shares: its own helpers, the tools it drives, the platform.
talven_layer(talven_test_support     OPTIONAL tests tools platform)
