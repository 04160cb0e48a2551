"""The simulated service's replies, one module per group of DEGIRO endpoints.

Each module holds its paths, as the connector's URL constants spell them,
and one handler per endpoint: ``handler(service, request) -> Reply``,
where request is a _messages.Request and service the SimulatedDegiro,
which keeps the account and its sessions. The routes that lead to the
handlers are listed in trevani/testing/_routes.py.

    login      sign-in, with an authenticator code or the app ("/login/...")
    trading    update, client details, account information, sign-out
    products   product information and search ("/product_search/...")
    quotecast  the price feed ("/CORS/...") and the charts ("/hchart/...")

The other groups get a module of their own as their endpoints come:
``reporting`` for the account's history and reports ("/portfolio-reports/..."
and "/reporting/..."), ``orders`` for checking, placing, changing and
deleting orders ("/trading/secure/v5/checkOrder", ".../order/...").
"""
