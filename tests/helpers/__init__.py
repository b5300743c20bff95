"""Helpers shared by the test modules, imported as ``helpers.<module>``: independent reference
implementations (``reference``, ``*_reference``), writers of model files we author ourselves
(``mlip2_writer``, ``nep_model_writer``), batch flattening and thread utilities (``batches``,
``threads``)."""
