// Everything a test of the real binary may use, for a file that wants all
// of it: prefer the header of the one job a file needs.
#pragma once

#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"
