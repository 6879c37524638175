-- Sample rows of the service's database, loaded after tables.sql by scripts/run.sh: the sample user
-- of the account server (config/KrSimAccountServer.ini) and the history of the sample account
-- 10001 of config/KrSimBroker.ini (platform 0, broker 9999, main account) on earlier trading days,
-- as an outside settlement process would have written it. seed.scenario says what the scripted
-- client must read back. Every row carries a password that no reply may show.
-- Statements end with ";" at the end of a line, so loaders may split the file there.

-- Loading the file again (a database of one's own, KR_MYSQL_*) replaces the sample rows.
DELETE FROM details_cftorderdetail WHERE m_nPlatformID=0 AND m_nBrokerID=9999 AND m_strAccountID IN ('10001', '10002') AND m_strTradingDay BETWEEN '20240604' AND '20240607';
DELETE FROM details_cftdealdetail WHERE m_nPlatformID=0 AND m_nBrokerID=9999 AND m_strAccountID IN ('10001', '10002') AND m_strTradingDay BETWEEN '20240604' AND '20240607';
DELETE FROM details_cftpositiondetail WHERE m_nPlatformID=0 AND m_nBrokerID=9999 AND m_strAccountID IN ('10001', '10002') AND m_strTradingDay BETWEEN '20240604' AND '20240607';
DELETE FROM details_cftaccountdetail WHERE m_nPlatformID=0 AND m_nBrokerID=9999 AND m_strAccountID IN ('10001', '10002') AND m_strTradingDay BETWEEN '20240604' AND '20240607';

INSERT IGNORE INTO auth_user (username) VALUES ('demo');
INSERT IGNORE INTO usrmgr_userstatus (user_id, upload_future_config, future_config)
  SELECT id, 0, NULL FROM auth_user WHERE username = 'demo';

-- Orders: three in 20240605-20240607, one the day before (outside the range the client asks for),
-- and one of account 10002, which is nobody's account in the sample configuration.
INSERT INTO details_cftorderdetail
  (m_nPlatformID, m_nBrokerID, m_nAccountType, m_strPassword, m_strAccountName, m_strSubAccount, m_strInstrumentID,
   m_strOrderRef, m_strAccountID, m_nOrderPriceType, m_nDirection, m_strCombOffsetFlag, m_strCombHedgeFlag,
   m_dLimitPrice, m_nVolumeTotalOriginal, m_strExchangeID, m_strTradingDay, m_strOrderSysID, m_nOrderStatus,
   m_nVolumeTraded, m_nVolumeTotal, m_strInsertDate, m_strInsertTime, m_nFrontID, m_nSessionID, m_strStatusMsg)
VALUES
  (0, 9999, 0, 'seeded-secret', '', '', 'rb2501', '1', '10001', 50, 48, '0', '1', 3490, 2, 'SHFE', '20240604', 'S0604001', 48, 2, 0, '20240604', '09:01:00', 1, 11, 'filled'),
  (0, 9999, 0, 'seeded-secret', '', '', 'rb2501', '1', '10001', 50, 48, '0', '1', 3500, 2, 'SHFE', '20240605', 'S0605001', 48, 2, 0, '20240605', '09:01:00', 1, 12, 'filled'),
  (0, 9999, 0, 'seeded-secret', '', '', 'IF2406', '2', '10001', 50, 49, '0', '1', 3600, 1, 'CFFEX', '20240606', 'S0606001', 53, 0, 1, '20240606', '10:15:30', 1, 13, 'cancelled'),
  (0, 9999, 0, 'seeded-secret', '', '', 'rb2501', '1', '10001', 50, 49, '1', '1', 3520, 1, 'SHFE', '20240607', 'S0607001', 48, 1, 0, '20240607', '14:20:00', 1, 14, 'filled'),
  (0, 9999, 0, 'seeded-secret', '', '', 'rb2501', '1', '10002', 50, 48, '0', '1', 3500, 5, 'SHFE', '20240606', 'S0606901', 48, 5, 0, '20240606', '09:30:00', 1, 21, 'filled');

-- Deals of those orders: two in the range, one the day before, one of account 10002.
INSERT INTO details_cftdealdetail
  (m_nPlatformID, m_nBrokerID, m_nAccountType, m_strPassword, m_strAccountName, m_strSubAccount, m_strBrokerID,
   m_strInstrumentID, m_strOrderRef, m_strAccountID, m_strExchangeID, m_strTradeID, m_nDirection, m_strOrderSysID,
   m_nOffsetFlag, m_nHedgeFlag, m_dPrice, m_nVolume, m_strTradeDate, m_strTradeTime, m_strTradingDay, m_dComssion,
   m_dTradeAmount, m_dCloseProfit)
VALUES
  (0, 9999, 0, 'seeded-secret', '', '', '9999', 'rb2501', '1', '10001', 'SHFE', 'T0604001', 48, 'S0604001', 48, 49, 3490, 2, '20240604', '09:01:00', '20240604', 6.98, 69800, 0),
  (0, 9999, 0, 'seeded-secret', '', '', '9999', 'rb2501', '1', '10001', 'SHFE', 'T0605001', 48, 'S0605001', 48, 49, 3500, 2, '20240605', '09:01:00', '20240605', 7, 70000, 0),
  (0, 9999, 0, 'seeded-secret', '', '', '9999', 'rb2501', '1', '10001', 'SHFE', 'T0607001', 49, 'S0607001', 49, 49, 3520, 1, '20240607', '14:20:00', '20240607', 3.52, 35200, 200),
  (0, 9999, 0, 'seeded-secret', '', '', '9999', 'rb2501', '1', '10002', 'SHFE', 'T0606901', 48, 'S0606901', 48, 49, 3500, 5, '20240606', '09:30:00', '20240606', 17.5, 175000, 0);

-- Position details at the end of 20240607 (two), and one of 20240606.
INSERT INTO details_cftpositiondetail
  (m_nPlatformID, m_nBrokerID, m_nAccountType, m_strAccountID, m_strPassword, m_strAccountName, m_strSubAccount,
   m_strInstrumentID, m_strBrokerID, m_nHedgeFlag, m_nDirection, m_strOpenDate, m_strTradeID, m_nVolume, m_dOpenPrice,
   m_strTradingDay, m_strExchangeID, m_dMargin, m_dLastSettlementPrice, m_dSettlementPrice, m_dPositionProfit)
VALUES
  (0, 9999, 0, '10001', 'seeded-secret', '', '', 'rb2501', '9999', 49, 48, '20240604', 'T0604001', 2, 3490, '20240606', 'SHFE', 7000, 3495, 3510, 400),
  (0, 9999, 0, '10001', 'seeded-secret', '', '', 'rb2501', '9999', 49, 48, '20240604', 'T0604001', 2, 3490, '20240607', 'SHFE', 7040, 3510, 3520, 600),
  (0, 9999, 0, '10001', 'seeded-secret', '', '', 'rb2501', '9999', 49, 48, '20240605', 'T0605001', 1, 3500, '20240607', 'SHFE', 3520, 3510, 3520, 200);

-- Funds at the end of 20240606 and 20240607.
INSERT INTO details_cftaccountdetail
  (m_nPlatformID, m_nBrokerID, m_nAccountType, m_strAccountID, m_strPassword, m_strAccountName, m_strSubAccount,
   m_dPreBalance, m_dDeposit, m_dWithdraw, m_dCurrMargin, m_dCommission, m_dCloseProfit, m_dPositionProfit,
   m_dBalance, m_dAvailable, m_strTradingDay, m_nSettlementID)
VALUES
  (0, 9999, 0, '10001', 'seeded-secret', '', '', 1000000, 0, 0, 7000, 7, 0, 400, 1000393, 993393, '20240606', 1),
  (0, 9999, 0, '10001', 'seeded-secret', '', '', 1000393, 0, 0, 10560, 3.52, 200, 600, 1001189.48, 990629.48, '20240607', 1);
