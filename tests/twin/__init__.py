"""The five extension modules of trevani written as plain Python.

Each module here is the Python that the matching C++ source carries in its
comments, executable: the paired tests run the same cases on both, and the
benchmarks time the extension modules against it. Module for module:

    twin.vintrel   trevani.vintrel    the abstract broker interface
    twin.orlamo    trevani.orlamo     the DEGIRO broker
    twin.saphend   trevani.saphend    the broker factory
    twin.broker    trevani.broker     the session façade
    twin.compiled  trevani.compiled   harmonic_mean

The twins import one another where the extension modules import one another,
and the same companion modules (trevani.utils, trevani.brokers) and connector
package. Names a test rebinds on an extension module (DegiroAPI, Credentials,
Update, ...) are rebound on its twin the same way.
"""
