"""Test support shared by the Python tests: the loopback fake provider."""
