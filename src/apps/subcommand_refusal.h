// The answer of the commands with subcommands (compare, captcha, cifar, dice, super, voxel, tag, writing) to a word
// that is none of theirs: a wrong command line, so the usage and its exit status, never a silent success.
#pragma once

// Prints "<command>: there is no subcommand <argv[2]> (<known>)" and the command's usage line on standard error;
// returns the usage exit status.
int refuse_subcommand(char **argv, const char *known);
