"""Tests that cap the address space of a child interpreter cannot run under AddressSanitizer, whose
shadow memory alone reserves terabytes of addresses (tools/sanitize.sh preloads its runtime)."""

import os

import pytest

UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

needs_address_space_limit = pytest.mark.skipif(
    UNDER_ADDRESS_SANITIZER, reason="an address-space limit leaves no room for AddressSanitizer's shadow memory")

# Peak-memory bounds measure the library's own allocations; AddressSanitizer adds redzones and a
# quarantine of freed blocks to every one of them.
measures_peak_memory = pytest.mark.skipif(
    UNDER_ADDRESS_SANITIZER, reason="AddressSanitizer's redzones and quarantine inflate every allocation")
