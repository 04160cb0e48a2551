"""The simulated service's replies, one module per group of DEGIRO endpoints.

Each module holds its paths, as the connector's URL constants spell them,
and one handler per endpoint: ``handler(service, request) -> Reply``,
where request is a _messages.Request and service the SimulatedDegiro,
which keeps the account and its sessions. The routes that lead to the
handlers are listed in trevani/testing/_routes.py.

    login       sign-in, with an authenticator code or the app ("/login/...")
    trading     update, client details, account information, configuration,
                sign-out
    products    product information, configuration and search
                ("/product_search/...")
    orders      checking, placing, changing and deleting orders
                ("/trading/secure/v5/checkOrder", ".../order/...")
    reports     order history and reports ("/portfolio-reports/...", and the
                moved "/reporting/..." paths, answered 502)
    company     company data, agenda and news ("/dgtbxdsservice/...")
    favourites  favourite lists ("/pa/secure/favourites/lists...")
    quotecast   the price feed ("/CORS/...") and the charts ("/hchart/...")
    history     the account's transactions and account overview (the
                "/portfolio-reports/..." paths, and the moved "/reporting/..."
                ones, answered 502)
    statements  the account statement and the transactions list as DEGIRO's
                CSV exports ("/portfolio-reports/secure/v3/cashAccountReport/csv",
                ".../v3/transactionReport/csv")
    _dated      the ledger's rows of a range of days, by bisection
"""
